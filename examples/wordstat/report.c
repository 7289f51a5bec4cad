/*
 * Formats counted results on standard output: a totals line, then either a bar chart of the most
 * frequent words or every word as CSV.
 */
#include "report.h"

#include <stdio.h>

void print_summary(const struct text_stats* stats, size_t distinct) {
  printf("%lu lines, %lu words, %zu distinct", stats->lines, stats->words, distinct);
  if (stats->longest > 0) printf(", longest %lu letters", stats->longest);
  printf("\n");
}

void print_top(const struct entry* entries, size_t count, size_t top) {
  if (top > count) top = count;
  /* Entries arrive sorted most frequent first, so entry 0 holds the largest count and gets the
     full 40-character bar. */
  unsigned widest = entries && top > 0 ? entries[0].count : 0;
  for (size_t i = 0; i < top; ++i) {
    /* Bars scale to the top count: with widest 10, a count of 3 gives 40*3/10 = 12 marks. */
    int bar = widest ? (int)(40u * entries[i].count / widest) : 0;
    printf("%6u  %-16s %.*s\n", entries[i].count, entries[i].word, bar,
           "########################################");
  }
}

void print_csv(const struct entry* entries, size_t count) {
  printf("word,count\n");
  for (size_t i = 0; i < count; ++i) printf("%s,%u\n", entries[i].word, entries[i].count);
}
