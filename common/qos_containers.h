// Layouts of the platform containers that the agent's wire records embed: the head of a platform
// queue (first, last, entry count, limit) and the node of a platform AVL tree (16 bytes of links,
// two words of the container). Records embed them so that their offsets stay fixed.
#pragma once

#include <cstdint>

struct qos_queue {
    void *first;
    void *last;
    uint32_t count;
    uint32_t limit;
};
static_assert(sizeof(qos_queue) == 24);

struct qos_avl_node {
    void *links[2];
    uint32_t words[2];
};
static_assert(sizeof(qos_avl_node) == 24);
