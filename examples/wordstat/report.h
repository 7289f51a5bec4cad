/* Prints what was counted. */
#ifndef WORDSTAT_REPORT_H
#define WORDSTAT_REPORT_H

#include <stddef.h>

#include "table.h"
#include "text.h"

/* The `distinct` value is the number of different words. */
void print_summary(const struct text_stats* stats, size_t distinct);
/* Shows at most `top` rows of sorted entries. */
void print_top(const struct entry* entries, size_t count, size_t top);
void print_csv(const struct entry* entries, size_t count);

#endif
