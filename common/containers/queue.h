// Intrusive FIFO queue with an entry count and an optional limit.
//
// Keeps: the head, the tail and the count; an element's first member is its link (one pointer),
// so the queue never allocates. Memory: the caller owns the head and every element; the queue
// only links them. An element is on at most one queue at a time.
// Threads: none; the owner serialises access.
#pragma once

#include <cstdint>

// An element's link; the first member of every record that goes on a queue.
typedef struct queue_link {
    struct queue_link *next;
} queue_link_t;

// The queue head (24 bytes): first element, last element, count, limit (0: none).
typedef struct queue_type {
    void *qhead;
    void *qtail;
    uint32_t count;
    uint32_t maximum;
} queue_type_t;
static_assert(sizeof(queue_type_t) == 24);

// ---- Initialisation -----------------------------------------------------------------------
// Makes `q` empty with at most `maximum` elements (0: no limit).
void queue_init(queue_type_t *q, uint32_t maximum);

// ---- Insertion and removal ----------------------------------------------------------------
// Appends `elem` at the tail; returns 1, or 0 when the queue is full or an argument is NULL
// (the element is then not linked).
int queue_enqueue(queue_type_t *q, void *elem);
// Puts `elem` at the head; same result as queue_enqueue.
int queue_requeue(queue_type_t *q, void *elem);
// Takes the head element off and returns it; NULL when the queue is empty.
void *queue_dequeue(queue_type_t *q);
// Unlinks `elem` wherever it is; returns 1, or 0 when it is not on the queue. Walks the queue.
int queue_unqueue(queue_type_t *q, void *elem);

// ---- Size and iteration -------------------------------------------------------------------
// Returns the element after `elem`, or the head when `elem` is NULL; NULL at the end. The
// returned element may be unqueued by the caller before it asks for the next one only if it
// fetched that next one first.
void *queue_get_next(const queue_type_t *q, const void *elem);
// Returns the number of elements.
uint32_t queue_size(const queue_type_t *q);
// Returns 1 when the queue holds no element.
int queue_empty(const queue_type_t *q);
// Returns 1 when the queue has a limit and holds that many elements.
int queue_full(const queue_type_t *q);
