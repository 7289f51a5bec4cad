/* wordstat: counts the words of text files (or standard input) and prints
   the most frequent ones.

     wordstat [--top N] [--csv] [FILE...]
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "report.h"
#include "table.h"
#include "text.h"

static void usage(void) {
  fprintf(stderr, "usage: wordstat [--top N] [--csv] [FILE...]\n");
}

int main(int argc, char** argv) {
  size_t top = 10;
  int csv = 0;
  /* Staying at argc means no file was named, so standard input is read. */
  int first_file = argc;
  for (int i = 1; i < argc; ++i) {
    /* A trailing "--top" with no value fails this test and then gets usage. Parsing stops at the
       first non-option, and a lone "-" counts as a file name. */
    if (strcmp(argv[i], "--top") == 0 && i + 1 < argc) {
      /* Text that is not a number yields 0, so no rows are printed. */
      top = strtoul(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--csv") == 0) {
      csv = 1;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      usage();
      return 2;
    } else {
      first_file = i;
      break;
    }
  }

  struct table table;
  if (table_init(&table, 64) != 0) return 1;
  struct text_stats stats = {0, 0, 0};
  int status = 0;
  if (first_file == argc) {
    if (count_words(stdin, &table, &stats) != 0) status = 1;
  }
  /* The first file that cannot be opened or counted ends the loop and prints no report. */
  for (int i = first_file; i < argc && status == 0; ++i) {
    FILE* in = fopen(argv[i], "r");
    if (!in) {
      perror(argv[i]);
      status = 1;
      break;
    }
    if (count_words(in, &table, &stats) != 0) status = 1;
    fclose(in);
  }
  if (status != 0) {
    table_free(&table);
    return status;
  }

  size_t count = 0;
  struct entry* sorted = table_sorted(&table, &count);
  if (!sorted) {
    table_free(&table);
    return 1;
  }
  /* CSV lists every word; --top only limits the chart. */
  if (csv) {
    print_csv(sorted, count);
  } else {
    print_summary(&stats, count);
    print_top(sorted, count, top);
  }
  free(sorted);
  table_free(&table);
  return 0;
}
