/*
 * Keeps records ordered and height-balanced through the node at the start of each one. Insert and
 * delete recurse down from the root by the compare callback, then reassign each child link on the
 * way back up, rebalancing as they go, because a rotation can change which node heads a subtree.
 * The public functions check arguments, store the new root and keep the count in step. Searches
 * loop without recursion and pass the key as the callback's first argument, as the changing paths
 * do.
 */
#include "common/containers/avl2.h"

namespace
{

uint32_t height(const avl2_node_t *n)
{
    return n ? n->height : 0;
}

void update(avl2_node_t *n)
{
    // Both children's heights must already be right, so callers update from the bottom up.
    uint32_t l = height(n->left), r = height(n->right);
    n->height = (l > r ? l : r) + 1;
}

avl2_node_t *rotate_right(avl2_node_t *n)
{
    avl2_node_t *l = n->left;
    n->left = l->right;
    l->right = n;
    // `n` is now a child of `l`, so its height has to be recomputed first.
    update(n);
    update(l);
    return l;
}

avl2_node_t *rotate_left(avl2_node_t *n)
{
    avl2_node_t *r = n->right;
    n->right = r->left;
    r->left = n;
    update(n);
    update(r);
    return r;
}

// Restores the AVL invariant at `n` (children already balanced); returns the subtree's root.
avl2_node_t *rebalance(avl2_node_t *n)
{
    update(n);
    // Signed 64-bit arithmetic, since unsigned heights 1 and 3 would wrap instead of giving -2.
    int64_t diff = int64_t(height(n->left)) - int64_t(height(n->right));
    if (diff > 1) {
        // An inner grandchild that is strictly taller is first rotated outwards. A tie, which a
        // deletion can produce, takes the single rotation; rotating twice there could leave the
        // left child out of balance.
        if (height(n->left->left) < height(n->left->right))
            n->left = rotate_left(n->left);
        return rotate_right(n);
    }
    if (diff < -1) {
        if (height(n->right->right) < height(n->right->left))
            n->right = rotate_right(n->right);
        return rotate_left(n);
    }
    return n;
}

avl2_node_t *insert(avl2_compare_fn cmp, avl2_node_t *root, avl2_node_t *node, bool *added)
{
    if (!root) {
        // Whatever the record's links held before is overwritten, so a deleted record can be
        // inserted again.
        node->left = node->right = nullptr;
        node->height = 1;
        *added = true;
        return node;
    }
    int c = cmp(node, root);
    if (c == 0)
        return root;
    if (c < 0)
        root->left = insert(cmp, root->left, node, added);
    else
        root->right = insert(cmp, root->right, node, added);
    // A duplicate changed nothing below, so the heights on the path still hold.
    return *added ? rebalance(root) : root;
}

// Detaches the smallest node of the subtree into *min; returns the subtree's new root.
avl2_node_t *take_min(avl2_node_t *root, avl2_node_t **min)
{
    if (!root->left) {
        *min = root;
        // The right subtree takes the minimum's place. The minimum keeps its old links until
        // remove() overwrites them.
        return root->right;
    }
    root->left = take_min(root->left, min);
    return rebalance(root);
}

avl2_node_t *remove(avl2_compare_fn cmp, avl2_node_t *root, const void *key, avl2_node_t **found)
{
    if (!root)
        return nullptr;
    int c = cmp(key, root);
    if (c < 0) {
        root->left = remove(cmp, root->left, key, found);
    } else if (c > 0) {
        root->right = remove(cmp, root->right, key, found);
    } else {
        *found = root;
        if (!root->left || !root->right) {
            avl2_node_t *child = root->left ? root->left : root->right;
            root->left = root->right = nullptr;
            return child;
        }
        avl2_node_t *succ = nullptr;
        avl2_node_t *right = take_min(root->right, &succ);
        // The successor takes over both subtrees. Its height is stale until rebalance() recomputes
        // it, and the right side may have become one level shorter.
        succ->left = root->left;
        succ->right = right;
        root->left = root->right = nullptr;
        return rebalance(succ);
    }
    return *found ? rebalance(root) : root;
}

int walk(avl2_node_t *n, avl2_walk_fn fn, void *ctx)
{
    if (!n)
        return 0;
    int rc = walk(n->left, fn, ctx);
    if (rc)
        return rc;
    rc = fn(n, ctx);
    if (rc)
        return rc;
    return walk(n->right, fn, ctx);
}

} // namespace

void avl2_init(avl2_tree_t *tree, avl2_compare_fn compare)
{
    if (!tree)
        return;
    tree->root = nullptr;
    tree->compare = compare;
    tree->count = 0;
    tree->spare = 0;
}

int avl2_insert(avl2_tree_t *tree, void *record)
{
    if (!tree || !tree->compare || !record)
        return 0;
    bool added = false;
    // The root is stored even for a duplicate, when insert() hands back the same one.
    tree->root = insert(tree->compare, tree->root, static_cast<avl2_node_t *>(record), &added);
    if (added)
        tree->count++;
    return added ? 1 : 0;
}

void *avl2_delete(avl2_tree_t *tree, const void *key)
{
    if (!tree || !tree->compare || !key)
        return nullptr;
    avl2_node_t *found = nullptr;
    tree->root = remove(tree->compare, tree->root, key, &found);
    if (found)
        tree->count--;
    return found;
}

void *avl2_search(const avl2_tree_t *tree, const void *key)
{
    if (!tree || !tree->compare || !key)
        return nullptr;
    for (avl2_node_t *n = tree->root; n;) {
        int c = tree->compare(key, n);
        if (c == 0)
            return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

void *avl2_get_first(const avl2_tree_t *tree)
{
    if (!tree || !tree->root)
        return nullptr;
    avl2_node_t *n = tree->root;
    while (n->left)
        n = n->left;
    return n;
}

void *avl2_get_next(const avl2_tree_t *tree, const void *key)
{
    if (!tree || !tree->compare || !key)
        return nullptr;
    avl2_node_t *best = nullptr;
    for (avl2_node_t *n = tree->root; n;) {
        // A greater record is a candidate, and only its left subtree can hold a closer one. With
        // 20 above 10 and 30, key 15 keeps 20, while key 20 goes right and finds 30.
        if (tree->compare(key, n) < 0) {
            best = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return best;
}

int avl2_walk(const avl2_tree_t *tree, avl2_walk_fn fn, void *ctx)
{
    if (!tree || !fn)
        return 0;
    return walk(tree->root, fn, ctx);
}

uint32_t avl2_count(const avl2_tree_t *tree)
{
    return tree ? tree->count : 0;
}
