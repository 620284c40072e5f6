#!/usr/bin/env python3
# Writes the seed inputs of fuzz_bag_decode into fuzz/corpus/bag_decode/: the selector byte of
# the bag (its index in bag_decode_fuzz.cpp's list), then a well-formed block of that bag, so
# that the fuzzer starts past the header checks. The bare schemas are read from the agent's bag
# definitions.
import os
import re
import struct

here = os.path.dirname(os.path.abspath(__file__))
src = open(os.path.join(here, "..", "agent", "statistics", "qos_ea_bags.cpp")).read()


def bare_schema(bag):
    texts = dict(re.findall(r'#define (BARE_\d+) "([^"]*)"', src))
    m = re.search(r"const bag_descriptor %s_bag = \{(.*?)\};" % bag, src, re.S)
    return "".join(texts[n] for n in re.findall(r"BARE_\d+", m.group(1)))


def header(bag, version):
    name = bag.encode()
    schema = bare_schema(bag).encode()
    return (b"KBAG" + struct.pack("<IIII", 1, version[0], version[1], len(name)) + name
            + struct.pack("<I", len(schema)) + schema)


def text(s):
    return b"\0" if s is None else b"\1" + struct.pack("<I", len(s)) + s.encode()


def inline(s):
    return struct.pack("<I", len(s)) + s.encode()


def policy_stats(classes=b"", count=0):
    return (inline("0/0/CPU0") + text("pmap") + text(None) + struct.pack("<I", 0) + text("ok")
            + struct.pack("<I", count) + classes + struct.pack("<IQ", 0, 5))


def class_stats(name):
    general = struct.pack("<QQQQIIIQQ", 10, 1000, 1, 100, 0, 0, 0, 11, 1100)
    return (struct.pack("<Q", 0xFF) + text(name) + struct.pack("<B", 0) + b"\0" + text(None)
            + struct.pack("<I", 0) + general + struct.pack("<III", 0, 0, 0) + b"\0\0\0")


stats = (111, 0)
show = (1, 3)
seeds = {
    "qos_stats_empty": b"\0" + header("qos_stats", stats) + policy_stats(),
    "qos_stats_two_classes": b"\0" + header("qos_stats", stats)
    + policy_stats(class_stats("c1") + class_stats("class-default"), 2),
    "bulk_one_member": b"\1" + header("policy_stats_service_info_bulk", stats)
    + struct.pack("<I", 1) + policy_stats(class_stats("c1"), 1) + inline("Bundle-Ether1")
    + struct.pack("<HII", 1, 0, 100),
    "show_policy_header": b"\2" + header("qos_show_ea_policy", show) + struct.pack("<H", 1)
    + text("pmap") + b"\0" + struct.pack("<II", 1000, 1) + b"\0\0",
    "mark_two": b"\5" + header("mark_action_per_category", show)
    + struct.pack("<IBIBII", 2, 5, 1, 46, 2, 3),
}
out = os.path.join(here, "corpus", "bag_decode")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
