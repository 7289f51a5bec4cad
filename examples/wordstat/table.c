/*
 * Keeps words in an open-addressing hash table with linear probing; the power-of-two capacity lets
 * a bit mask wrap indexes. Adding grows the table before it passes three quarters full, so probing
 * always meets an empty slot. Removing shifts the rest of a probe run back so later lookups still
 * reach it. The sorted view is an array of entry copies whose words stay owned by the table.
 */
#include "table.h"

#include <stdlib.h>
#include <string.h>

static size_t hash(const char* word) {
  size_t h = 5381;
  while (*word) h = h * 33 + (unsigned char)*word++;
  return h;
}

static struct entry* find_slot(struct entry* slots, size_t capacity, const char* word) {
  /* The mask covers every slot only while capacity is a power of two. */
  size_t i = hash(word) & (capacity - 1);
  while (slots[i].word && strcmp(slots[i].word, word) != 0) i = (i + 1) & (capacity - 1);
  return &slots[i];
}

int table_init(struct table* t, size_t capacity) {
  t->slots = calloc(capacity, sizeof *t->slots);
  t->capacity = capacity;
  t->used = 0;
  return t->slots ? 0 : -1;
}

void table_free(struct table* t) {
  /* Empty slots hold NULL, which free ignores. */
  for (size_t i = 0; i < t->capacity; ++i) free(t->slots[i].word);
  free(t->slots);
  t->slots = NULL;
}

/* Doubles the table once it is three quarters full. */
static int grow(struct table* t) {
  size_t capacity = t->capacity * 2;
  struct entry* slots = calloc(capacity, sizeof *slots);
  if (!slots) return -1;
  for (size_t i = 0; i < t->capacity; ++i) {
    /* Whole entries move, word pointers included, so the old array is freed without freeing words. */
    if (t->slots[i].word) *find_slot(slots, capacity, t->slots[i].word) = t->slots[i];
  }
  free(t->slots);
  t->slots = slots;
  t->capacity = capacity;
  return 0;
}

int table_add(struct table* t, const char* word) {
  /* With capacity 64, the 49th distinct word triggers growth (49*4 = 196 > 192), so at most 48
     words share 64 slots. On a failed grow nothing is added. */
  if ((t->used + 1) * 4 > t->capacity * 3 && grow(t) != 0) return -1;
  struct entry* e = find_slot(t->slots, t->capacity, word);
  if (!e->word) {
    e->word = strdup(word);
    if (!e->word) return -1;
    ++t->used;
  }
  /* A new slot starts at count 0 from calloc. */
  ++e->count;
  return 0;
}

unsigned table_lookup(const struct table* t, const char* word) {
  const struct entry* e = find_slot(t->slots, t->capacity, word);
  return e->word ? e->count : 0;
}

int table_remove(struct table* t, const char* word) {
  struct entry* e = find_slot(t->slots, t->capacity, word);
  if (!e->word) return 0;
  free(e->word);
  e->word = NULL;
  e->count = 0;
  --t->used;
  /* Entries after the hole move back so probing still finds them. */
  size_t i = (size_t)(e - t->slots);
  /* Each entry up to the next empty slot is taken out and reinserted; find_slot puts it in its own
     place, the hole, or an earlier free slot. */
  for (size_t j = (i + 1) & (t->capacity - 1); t->slots[j].word; j = (j + 1) & (t->capacity - 1)) {
    struct entry moved = t->slots[j];
    t->slots[j].word = NULL;
    *find_slot(t->slots, t->capacity, moved.word) = moved;
  }
  return 1;
}

static int by_count(const void* a, const void* b) {
  const struct entry* x = a;
  const struct entry* y = b;
  /* Higher counts sort first; equal counts sort by strcmp. */
  if (x->count != y->count) return x->count < y->count ? 1 : -1;
  return strcmp(x->word, y->word);
}

struct entry* table_sorted(const struct table* t, size_t* count) {
  /* At least one entry is allocated so an empty table is not mistaken for an allocation failure
     when malloc(0) returns NULL. */
  struct entry* out = malloc((t->used ? t->used : 1) * sizeof *out);
  if (!out) return NULL;
  size_t n = 0;
  for (size_t i = 0; i < t->capacity; ++i) {
    if (t->slots[i].word) out[n++] = t->slots[i];
  }
  qsort(out, n, sizeof *out, by_count);
  *count = n;
  return out;
}
