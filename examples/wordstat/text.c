/*
 * Reads a stream one character at a time, lower-cases runs of letters and apostrophes into words,
 * adds each to the table and updates the line, word and longest-word counts.
 */
#include "text.h"

#include <ctype.h>
#include <string.h>

enum { kMaxWord = 64 };

static int is_word_char(int c) { return isalpha(c) || c == '\''; }

int count_words(FILE* in, struct table* table, struct text_stats* stats) {
  char word[kMaxWord + 1];
  size_t length = 0;
  int c;
  /* The loop also runs for EOF, so a final word without a trailing separator is still counted. */
  do {
    c = fgetc(in);
    if (c != EOF && is_word_char(c)) {
      /* Overlong words are cut, not split. */
      if (length < kMaxWord) word[length++] = (char)tolower(c);
      continue;
    }
    if (c == '\n') ++stats->lines;
    if (length == 0) continue;
    word[length] = '\0';
    if (length > stats->longest) stats->longest = length;
    ++stats->words;
    length = 0;
    if (table_add(table, word) != 0) return -1;
  } while (c != EOF);
  return 0;
}
