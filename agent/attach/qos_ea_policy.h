// The policy life of one if_qos: programming its policy (class tree, service-fragment admission,
// key manager, traffic manager, checkpoint, classification results, statistics-id map), taking
// the hardware off again, and releasing the policy memory; plus the small removals the attach
// and removal roads share (placeholder record, dangling instance record, port service-fragment
// use count) and the undo of a failed sub-interface attach.
//
// Keeps nothing of its own: the policy add lays the record's classes out in its caller's
// `qos_class_list` and leaves them there for the caller. Memory: the record, its class tree and its
// scratch records belong to the stores; qos_ea_free_policy_mem() frees the record itself only when
// asked. Thread-safety: main thread only.
#pragma once

#include <cstdint>

#include "common/errors.h"

struct if_qos;
struct bsdb;
class qos_ea_resolution;
struct qos_target;
struct subscriber_info;
struct qos_class_list;

// Flag of the attachment header: the policy was attached with the service-fragment-parent
// keyword.
constexpr uint32_t QOS_EA_INIT_FLAG_SFRAG_PARENT = 0x80;

// ---- Policy add -----------------------------------------------------------------------------
// Programs the policy of an initialised, resolved record. Stops at the first failure and returns
// its code, leaving what earlier steps made for qos_ea_delete_if_qos() to undo, with one
// exception: when the checkpoint of the record fails after the traffic manager was programmed,
// the programming is taken off again before returning. A replayed record rebuilds its software
// state without programming the traffic manager again. The classes, the traffic manager and the
// results read the rates and summary of `res`, the record's resolution, which the caller keeps
// alive for the call (the walk may exchange CAC records in it). The record's classes are laid out
// in `classes` (the caller's, read by everything below; empty when the add stopped before the
// extraction). 0x4FE10400 for a null record or list.
qos_rc qos_ea_add_policy(if_qos *rec, qos_ea_resolution *res, uint32_t replay, uint32_t walk_flags,
                         qos_class_list *classes);
// Undoes a failed sub-interface or subscriber attach: releases the client policy, takes the
// interface out of the bsdb (deleting an emptied bsdb unless the port defines fragments), out of
// its parent's subscriber table and, with `remove_from_store`, out of the store; leaves the
// shared instance and frees the policy memory and the record.
void add_subint_cleanup(if_qos *rec, uint32_t remove_from_store, if_qos *inst, bsdb *db,
                        const char *policy_name, const qos_target *target, subscriber_info *sub,
                        uint32_t parent_entry);

// ---- Removal --------------------------------------------------------------------------------
// Removes what qos_ea_add_policy() programmed (flow counters, statistics-id map, results,
// traffic-manager nodes) and deletes the record's checkpoint records. Goes on after failures and
// returns the first that counts; 0 for a record without classes. `acct` is the subscriber's
// service-accounting list or null.
qos_rc qos_ea_remove_hw_config(if_qos *rec, if_qos *inst, void *acct);
// Releases the class tree (the owner's) or the scratch records (a shared user's), leaves the
// shared instance, frees the record's allocations and, with `free_rec`, the record. Never stops
// on a failure; returns the first one.
qos_rc qos_ea_free_policy_mem(if_qos *rec, if_qos *inst, uint32_t free_rec);
// (qos_ea_free_client_policy() is declared in qos_ea_attach.h.)
// Removes a placeholder record: client policy, store, memory.
void remove_dummy_if_qos(if_qos *rec);
// Removes an instance record left without users; 0 for null, 0x4FE10400 while it has users.
qos_rc qos_ea_delete_dangling_instance_if_qos(if_qos *inst);
// A sub-interface policy that refers to a port's service fragment goes away: lowers the use
// count of the fragment its first referring class uses (never below 0), adds the sub-interface's
// counters to the fragment's history and checkpoints the element. `stats_rec` (or `sub`) is the
// record whose counters are read.
void qos_ea_update_parent_sfrag_info(if_qos *sub, if_qos *port, bsdb *db, if_qos *stats_rec);
