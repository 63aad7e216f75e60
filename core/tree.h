// Prefix trees: binary tries of IPv4/IPv6 prefixes (structures only).
#pragma once

#include <cstdint>

struct tree_node {
    tree_node *zero;
    tree_node *one;
    void *value;
    void *best;
    tree_node **cache;
};

struct tree_head {
    int32_t recordSize;
    tree_node root;
};
