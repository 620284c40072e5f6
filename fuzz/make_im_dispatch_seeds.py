#!/usr/bin/env python3
# Writes the seed inputs of fuzz_im_dispatch into fuzz/corpus/im_dispatch/: interface-manager
# batches laid out as the stand-in interface manager builds them (records, then the data they
# point at, 8-byte aligned), with each pointer field holding the offset of its data from the
# message start (fuzz/im_relocate.h turns it into an address).
#
# The target runs the agent on the demo line card with the demo's policies (tools/demo/), so the
# seeds name its interfaces and policies: every attachment of tools/demo/config.json as a caps
# add, alone and as one replay batch, their caps removes, the bundle and PWHE member joins and
# leaves, the request kinds, an initialisation-data update and the end of the replay. It also
# writes the target's dictionary, fuzz/im_dispatch.dict, from the same card and configuration.
# Inputs kept in the corpus because they once found a fault (bundle_members_past_end) are not
# written here and stay as they are.
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "tools", "demo")

EOR, CAPS_ADD, CAPS_REM, UL_ADD, UL_REM, DPC, INIT_UPD = 9, 26, 27, 28, 29, 30, 31
REC_BYTES = 328
HDR_BYTES = 176


def num(v):
    return int(v, 0) if isinstance(v, str) else int(v)


def header(h):
    """The 176-byte attachment header in network byte order."""
    name = h.get("policy_name", "").encode()[:63]
    inst = h.get("instance_name", "").encode()[:32]
    return struct.pack(
        ">IIHHIiIH2xI64s33s33xhH2xiI",
        num(h.get("first_word", 0)), num(h.get("parent_ifhandle", 0)),
        num(h.get("parent_intf_type", 0)), num(h.get("basecaps_type", 0)),
        num(h.get("acct_type", 0)), num(h.get("user_overhead", 0)),
        num(h.get("attach_flags", 0)), num(h.get("intf_type", 0)), num(h.get("qos_bw", 0)),
        name, inst, num(h.get("l2_overhead", 0)), num(h.get("bng_flags", 0)),
        num(h.get("igmp_bw_usage", 0)), num(h.get("min_shape_bw", 0)))


class Batch:
    def __init__(self, cmd, records):
        self.cmd = cmd
        self.buf = bytearray(REC_BYTES * len(records))
        for i, r in enumerate(records):
            self.record(i, r, len(records))

    def put(self, data):
        at = (len(self.buf) + 7) & ~7
        self.buf.extend(b"\0" * (at - len(self.buf)))
        self.buf.extend(data)
        return at

    def set(self, at, fmt, *values):
        struct.pack_into("<" + fmt, self.buf, at, *values)

    def ul_list(self, at, lst):
        if isinstance(lst, list):
            lst = {"ifhs": lst}
        ifhs = [num(x) for x in lst.get("ifhs", [])]
        self.set(at, "I", len(ifhs))
        if not ifhs:
            return
        self.set(at + 8, "Q", self.put(struct.pack("<%dI" % len(ifhs), *ifhs)))
        repl = lst.get("repl", [])
        if len(repl) == len(ifhs):
            self.set(at + 16, "Q", self.put(b"".join(bytes.fromhex(x) for x in repl)))

    def record(self, i, r, n):
        at = i * REC_BYTES
        self.set(at, "IHHII", REC_BYTES, self.cmd, num(r.get("id", 0)), num(r.get("index", 0)), n)
        self.set(at + 20, "IHHH", num(r.get("ifh", 0)), num(r.get("proto", 0)),
                 num(r.get("caps", 165)), num(r.get("intf_type", 0)))
        self.set(at + 120, "I", num(r.get("repl_type", 0)))
        self.set(at + 280, "I", num(r.get("keep_failed_members", 0)))
        self.set(at + 304, "II", num(r.get("init_data_type", 0)), num(r.get("dpc_type", 0)))
        hdr = r.get("hdr")
        if hdr is None and self.cmd in (CAPS_ADD, INIT_UPD):
            hdr = {}
        if hdr is not None:
            self.set(at + 104, "Q", HDR_BYTES)
            self.set(at + 112, "Q", self.put(header(hdr)))
        for field, key in ((128, "latest"), (160, "affected"), (192, "new_or_deleted")):
            if key in r:
                self.ul_list(at + field, r[key])
        if "dpc_params" in r:
            params = bytes.fromhex(r["dpc_params"])
            self.set(at + 312, "Q", len(params))
            self.set(at + 320, "Q", self.put(params))

    def bytes(self):
        return bytes(self.buf)


def main():
    with open(os.path.join(DEMO, "config.json")) as f:
        attachments = json.load(f)["attachments"]
    with open(os.path.join(DEMO, "card.json")) as f:
        card = json.load(f)
    seeds = {}

    def name_of(a):
        ifh = num(a["ifh"])
        entry = next(e for e in card["interfaces"] if num(e["ifh"]) == ifh)
        kind = entry["name"].replace("/", "_").replace(".", "_").lower()
        return "%s_%s" % (kind, "in" if num(a.get("caps", 165)) == 165 else "out")

    for a in attachments:
        n = name_of(a)
        seeds["add_" + n] = Batch(CAPS_ADD, [a])
        seeds["rem_" + n] = Batch(CAPS_REM, [{"ifh": a["ifh"], "caps": a.get("caps", 165)}])
    seeds["add_replay_all"] = Batch(CAPS_ADD, attachments)
    seeds["rem_all"] = Batch(CAPS_REM, [{"ifh": a["ifh"], "caps": a.get("caps", 165)}
                                        for a in attachments])

    # Member roads: a bundle member joins and leaves every attachment of its bundle (as the
    # stand-in interface manager sends them), and a PWHE pin-down member joins and leaves.
    def on_bundle(a, bundle):
        ifh = num(a["ifh"])
        entry = next(e for e in card["interfaces"] if num(e["ifh"]) == ifh)
        return ifh == bundle or num(entry.get("parent_ifh", 0)) == bundle

    bundle_atts = [a for a in attachments if on_bundle(a, 0x2000)]
    for member, ul_id in ((0x1180, 2), (0x1000, 7)):
        repl = "%02x%02x" % (ul_id & 0xFF, ul_id >> 8) + "00" * 14
        recs = [dict(a, affected={"ifhs": [member], "repl": [repl]}) for a in bundle_atts]
        seeds["mbr_add_bundle_%x" % member] = Batch(UL_ADD, recs)
        seeds["mbr_rem_bundle_%x" % member] = Batch(UL_REM, recs)
    pwhe = [a for a in attachments if on_bundle(a, 0x6000)]
    for member in (0x1040, 0x1000):
        recs = [dict(a, affected=[member]) for a in pwhe]
        seeds["mbr_add_pwhe_%x" % member] = Batch(UL_ADD, recs)
        seeds["mbr_rem_pwhe_%x" % member] = Batch(UL_REM, recs)

    # Requests (command 30) of every kind on an attached interface, an initialisation-data
    # update, and the end of the replay.
    for kind in range(7):
        seeds["dpc_%d" % kind] = Batch(DPC, [{"ifh": "0x1040", "caps": 166, "dpc_type": kind,
                                              "dpc_params": "00000001"}])
    seeds["init_upd_bw"] = Batch(INIT_UPD, [{"ifh": "0x1040", "caps": 166, "init_data_type": 3,
                                             "hdr": {"policy_name": "port-parent",
                                                     "intf_type": 19, "qos_bw": 50000000}}])
    seeds["eor"] = Batch(EOR, [{}])

    out = os.path.join(HERE, "corpus", "im_dispatch")
    os.makedirs(out, exist_ok=True)
    for name, batch in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(batch.bytes())
    write_dict(card, attachments)


def write_dict(card, attachments):
    with open(os.path.join(DEMO, "config.json")) as f:
        policies = sorted(json.load(f)["policy_maps"])
    lines = ["# Dictionary of fuzz_im_dispatch, written by make_im_dispatch_seeds.py: the words of",
             "# an interface-manager batch on the demo line card. Record fields are little-endian,",
             "# attachment-header fields network order.", ""]

    def add(name, data):
        lines.append('%s="%s"' % (name, "".join("\\x%02x" % c for c in data)))

    for name, cmd in (("eor", EOR), ("caps_add", CAPS_ADD), ("caps_rem", CAPS_REM),
                      ("ul_add", UL_ADD), ("ul_rem", UL_REM), ("dpc", DPC),
                      ("init_upd", INIT_UPD)):
        add("cmd_" + name, struct.pack("<H", cmd))
    add("caps_in", struct.pack("<H", 165))
    add("caps_out", struct.pack("<H", 166))
    add("record_len", struct.pack("<I", REC_BYTES))
    add("hdr_len", struct.pack("<Q", HDR_BYTES))
    add("repl_type_lists", struct.pack("<I", 1))
    for ifh in sorted({num(e["ifh"]) for e in card["interfaces"] + card.get("subscribers", [])}):
        add("ifh_%x" % ifh, struct.pack("<I", ifh))
        add("hdr_parent_%x" % ifh, struct.pack(">I", ifh))
    types = {num(e.get("im_type", 0)) for e in card["interfaces"]}
    types |= {num(a.get("hdr", {}).get("intf_type", 0)) for a in attachments}
    for t in sorted(types):
        add("hdr_intf_type_%d" % t, struct.pack(">H", t))
    for kind in range(7):
        add("dpc_type_%d" % kind, struct.pack("<I", kind))
    for p in policies:
        lines.append('policy_%s="%s"' % (p.replace("-", "_"), p))
    with open(os.path.join(HERE, "im_dispatch.dict"), "w") as f:
        f.write("\n".join(lines) + "\n")


main()
