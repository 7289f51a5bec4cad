/* Splits text into lower-case words. */
#ifndef WORDSTAT_TEXT_H
#define WORDSTAT_TEXT_H

#include <stdio.h>

#include "table.h"

struct text_stats {
  unsigned long lines;
  unsigned long words;
  unsigned long longest; /* letters in the longest word */
};

/* Reads `in` to its end, counting every word into `table`; -1 when out of
   memory. */
int count_words(FILE* in, struct table* table, struct text_stats* stats);

#endif
