#!/usr/bin/env python3
# Writes the seed inputs of fuzz_tallyra_requests into fuzz/corpus/tallyra_requests/: sequences
# of requests (u16 length, then the request from its u32 code on) that create a parent with
# child statistics, a child under it, classes in a service, and then read, clear and delete them.
import os
import struct

INIT, CREATE, DELETE, DELETE_ALL, GET, CLEAR, DELETE_V2, RECREATE, BULK_CLEAR, IDLE_TS = range(1, 11)
LEAF, QLEAF = 0x01, 0x02
PARENT, CHILD = 0x1000, 0x2000


def cls(stats_id, flags=LEAF, serv_acct_id=0, sa_flag=0, depth=1):
    return struct.pack("<I2IHHB3x24sIBBHB3x", stats_id, stats_id, 0, flags, 0, 0,
                       bytes(24), serv_acct_id, depth, sa_flag, 0, 0)


def create_body(ifh, classes, svlan_parent=0, is_svlan=0):
    head = struct.pack("<QQQQBB2xIB3xI", ifh, svlan_parent, 0, 0, is_svlan, 0, len(classes), 0, 0)
    return head + b"".join(classes)


def create(ifh, classes, **kw):
    return struct.pack("<I", CREATE) + create_body(ifh, classes, **kw)


def delete(ifh, svlan_parent=0, final_report=0):
    return struct.pack("<IQQB7xQBxHIQ", DELETE, ifh, svlan_parent, final_report, 0, 0, 0, 0, 0)


def delete_v2(ifh, classes, inactive_sa_ids=(0x78,)):
    ids = list(inactive_sa_ids) + [0] * (5 - len(inactive_sa_ids))
    return (struct.pack("<IH2x5I", DELETE_V2, len(inactive_sa_ids), *ids) + bytes(20)
            + struct.pack("<I", CREATE) + create_body(ifh, classes))


def bulk_clear(*ifhs):
    return struct.pack("<IH6x", BULK_CLEAR, len(ifhs)) + b"".join(struct.pack("<Q", i) for i in ifhs)


def get(ifh, read_hw=1):
    return struct.pack("<IQII", GET, ifh, read_hw, 0)


def key(code, ifh):
    return struct.pack("<IQ", code, ifh)


def seq(*reqs):
    return b"".join(struct.pack("<H", len(r)) + r for r in reqs)


parent_classes = [cls(10), cls(11, LEAF | QLEAF, serv_acct_id=0x77, sa_flag=1)]
child_classes = [cls(20, serv_acct_id=0x77, sa_flag=2), cls(21, QLEAF)]
seeds = {
    "create_get_delete": seq(create(PARENT, [cls(10)]), get(PARENT), delete(PARENT)),
    "parent_and_child": seq(create(PARENT, parent_classes, is_svlan=1),
                            create(CHILD, child_classes, svlan_parent=PARENT), get(PARENT),
                            get(CHILD), delete(CHILD, svlan_parent=PARENT, final_report=1),
                            delete(PARENT)),
    "service_accounting": seq(create(PARENT, parent_classes), key(CLEAR, PARENT),
                              key(IDLE_TS, PARENT), get(PARENT, read_hw=0),
                              delete_v2(PARENT, parent_classes)),
    "recreate_and_bulk_clear": seq(create(PARENT, parent_classes),
                                   struct.pack("<I", RECREATE) + create_body(PARENT, parent_classes),
                                   bulk_clear(PARENT, CHILD), struct.pack("<I", DELETE_ALL)),
}
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "tallyra_requests")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
