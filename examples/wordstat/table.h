/* A hash table of words and how often each was seen. */
#ifndef WORDSTAT_TABLE_H
#define WORDSTAT_TABLE_H

#include <stddef.h>

struct entry {
  char* word;
  unsigned count;
};

struct table {
  struct entry* slots;
  size_t capacity; /* a power of two */
  size_t used;
};

int table_init(struct table* t, size_t capacity);
void table_free(struct table* t);
/* Counts one more sighting of `word`; 0 on success, -1 when out of memory. */
int table_add(struct table* t, const char* word);
unsigned table_lookup(const struct table* t, const char* word);
/* Forgets `word`; 1 when it was there. */
int table_remove(struct table* t, const char* word);
/* The entries in use, most frequent first (ties by word); caller frees. */
struct entry* table_sorted(const struct table* t, size_t* count);

#endif
