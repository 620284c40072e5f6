// AVL tree of caller-owned records (intrusive).
//
// Keeps: the root, the record count and the tree's compare callback. A record's first member is
// its node (24 bytes: two links, the subtree height and a spare word), so the tree never
// allocates. compare(a, b) gets two records (or a record and a key record of the same layout)
// and answers < 0, 0 or > 0; the tree's order is that order, and equal keys are refused.
// Memory: the caller owns the tree head and every record. Threads: none; the owner serialises.
#pragma once

#include <cstdint>

typedef struct avl2_node {
    struct avl2_node *left;
    struct avl2_node *right;
    uint32_t height; // of the subtree rooted here; 1 for a leaf
    uint32_t spare;
} avl2_node_t;
static_assert(sizeof(avl2_node_t) == 24);

typedef int (*avl2_compare_fn)(const void *a, const void *b);
// Walk callback: returns 0 to go on, anything else to stop the walk with that value.
typedef int (*avl2_walk_fn)(void *record, void *ctx);

typedef struct avl2_tree {
    avl2_node_t *root;
    avl2_compare_fn compare;
    uint32_t count;
    uint32_t spare;
} avl2_tree_t;

// ---- Initialisation -----------------------------------------------------------------------
// Makes `tree` empty and ordered by `compare`.
void avl2_init(avl2_tree_t *tree, avl2_compare_fn compare);

// ---- Insertion and deletion ---------------------------------------------------------------
// Inserts `record`; returns 1, or 0 when a record with an equal key is present (nothing
// changes) or an argument is NULL.
int avl2_insert(avl2_tree_t *tree, void *record);
// Removes the record whose key equals `key` and returns it; NULL when there is none.
void *avl2_delete(avl2_tree_t *tree, const void *key);

// ---- Search -------------------------------------------------------------------------------
// Returns the record whose key equals `key`, or NULL.
void *avl2_search(const avl2_tree_t *tree, const void *key);
// Returns the smallest record, or NULL for an empty tree.
void *avl2_get_first(const avl2_tree_t *tree);
// Returns the smallest record whose key is greater than `key` (which need not be in the tree),
// or NULL. With avl2_get_first it walks the tree in order while records are deleted.
void *avl2_get_next(const avl2_tree_t *tree, const void *key);

// ---- Iteration ----------------------------------------------------------------------------
// Calls fn(record, ctx) for every record in order; returns 0, or the first non-zero answer of
// fn, which stops the walk. fn may not insert or delete.
int avl2_walk(const avl2_tree_t *tree, avl2_walk_fn fn, void *ctx);
// Returns the number of records.
uint32_t avl2_count(const avl2_tree_t *tree);
