#!/usr/bin/env python3
"""Formats korvane's control answers for the demo, one screen per interface.

  show.py answers CARD CONFIG   (stdin: im_replies)   each attachment's answer by name
  show.py interfaces CARD CONFIG                      the attached interfaces, one per line:
                                                      "<ifh> <name> <egress policy or ->"
  show.py results IFH CONFIG    (stdin: km json)      the classification results of one interface,
                                                      each named by its class
  show.py members CARD IFH                            the member ports of a bundle (or of the
                                                      bundle of a bundle sub-interface) or the
                                                      pin-down members of a PWHE interface (or
                                                      of its sub-interface's), one per line:
                                                      "<ifh> <name>"; none for other kinds
  show.py tree CONFIG POLICY    (stdin: hal_tm text)  the traffic-manager tree of POLICY with its
                                                      class names
"""
import json
import re
import sys


def num(v):
    return int(v, 0) if isinstance(v, str) else int(v)


def names(card_path):
    card = json.load(open(card_path))
    return {num(i["ifh"]): i.get("name", hex(num(i["ifh"]))) for i in card.get("interfaces", [])}


def direction(caps):
    return {165: "ingress", 166: "egress"}.get(num(caps), "caps %d" % num(caps))


def answers(card_path, config_path):
    name = names(card_path)
    attachments = json.load(open(config_path)).get("attachments", [])
    replies = json.load(sys.stdin).get("replies", [])
    # The replay is one caps-add batch of the configured attachments in their order; a later caps
    # add or remove answers the records it was sent, under the reply's caps id.
    for reply in replies:
        if reply.get("cmd") not in (26, 27):
            continue
        verb = "attach" if reply["cmd"] == 26 else "detach"
        texts = reply.get("status_text") or []
        ifhs = reply.get("ifhs") or []
        replay = reply["cmd"] == 26 and [num(a["ifh"]) for a in attachments] == ifhs
        for i, ifh in enumerate(ifhs):
            caps, policy = reply.get("caps", 0), ""
            if replay:
                caps = num(attachments[i].get("caps", 165))
                policy = attachments[i].get("hdr", {}).get("policy_name", "")
            text = texts[i] if i < len(texts) else "no answer"
            print("%-6s %-28s %-7s %-12s %s" % (verb, name.get(ifh, hex(ifh)), direction(caps),
                                               policy, text))


def interfaces(card_path, config_path):
    name = names(card_path)
    seen = {}
    for a in json.load(open(config_path)).get("attachments", []):
        ifh = num(a["ifh"])
        egress = seen.setdefault(ifh, "-")
        if num(a.get("caps", 165)) == 166:
            egress = a.get("hdr", {}).get("policy_name", "-")
        seen[ifh] = egress
    for ifh, egress in seen.items():
        print("0x%x %s %s" % (ifh, name.get(ifh, hex(ifh)), egress))


def members(card_path, ifh):
    card = json.load(open(card_path))
    itfs = {num(i["ifh"]): i for i in card.get("interfaces", [])}
    itf = itfs.get(num(ifh), {})
    bundle = num(itf["ifh"]) if itf.get("pm_type") == 1 else None
    if itf.get("pm_type") == 5 and "parent_ifh" in itf:
        bundle = num(itf["parent_ifh"])
    for i in card.get("interfaces", []):
        if bundle is not None and num(i.get("bundle_ifh", 0)) == bundle:
            print("0x%x %s" % (num(i["ifh"]), i.get("name", hex(num(i["ifh"])))))
    # A PWHE interface (or its sub-interface) is programmed on its pin-down members.
    pwhe = itf if itf.get("pm_type") == 14 else None
    if itf.get("pm_type") == 15 and "parent_ifh" in itf:
        pwhe = itfs.get(num(itf["parent_ifh"]))
    for m in (pwhe or {}).get("pindown_members", []):
        print("0x%x %s" % (num(m), itfs.get(num(m), {}).get("name", hex(num(m)))))


def walk(config, policy):
    """The classes of a policy in walk order (pre-order, into child policies): (name, is_leaf)."""
    out = []
    for c in config.get("policy_maps", {}).get(policy, {}).get("classes", []):
        child = None
        for a in c.get("actions", []):
            if isinstance(a, str) and a.startswith("service-policy "):
                child = a.split(None, 1)[1]
        out.append((c.get("class", "?"), child is None))
        if child is not None:
            out += walk(config, child)
    return out


# Node fields an operator does not need to read the tree: where the node sits in the model and
# its counters.
PLACE = re.compile(r" (np|tm|level|index|stats|police-stats|profile) [0-9a-fx]+")


def tree(config_path, policy):
    """The hal_tm tree with each class named (class N is the policy's N-th class in walk order)
    and without the nodes' positions and counter ids."""
    names = [n for n, _ in walk(json.load(open(config_path)), policy)]
    for line in sys.stdin.read().splitlines():
        words = line.split()
        if len(words) > 2 and words[0] in ("class", "root", "l1-shaper"):
            line = PLACE.sub("", line)
        if len(words) > 2 and words[0] == "class" and words[1].isdigit() and \
                int(words[1]) < len(names):
            if names[int(words[1])] == "class-default":
                line = line.replace(" class-default", "", 1)  # the name says it
            line = line.replace("class %s " % words[1],
                                "class %s %-14s" % (words[1], names[int(words[1])]), 1)
        print(line)


def results(ifh, config_path):
    ifh = num(ifh)
    config = json.load(open(config_path))
    km = json.load(sys.stdin)
    shown = 0
    for a in km.get("attachments", []):
        if a.get("ifh") != ifh:
            continue
        shown += 1
        print("%s chip %d policy %s label %d qos id %d: %d class results" % (
            a.get("direction", ""), a.get("chip", 0),
            a.get("policy", ""), a.get("label_id", 0), a.get("qos_id", 0),
            len(a.get("results", []))))
        leaves = [n for n, leaf in walk(config, a.get("policy", "")) if leaf]
        for n, r in enumerate(a.get("results", [])):
            name = leaves[n] if n < len(leaves) else "?"
            print("  %-14s %s" % (name, r))
    if not shown:
        print("(no classification results)")


if __name__ == "__main__":
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "answers" and len(sys.argv) == 4:
        answers(sys.argv[2], sys.argv[3])
    elif cmd == "interfaces" and len(sys.argv) == 4:
        interfaces(sys.argv[2], sys.argv[3])
    elif cmd == "results" and len(sys.argv) == 4:
        results(sys.argv[2], sys.argv[3])
    elif cmd == "members" and len(sys.argv) == 4:
        members(sys.argv[2], sys.argv[3])
    elif cmd == "tree" and len(sys.argv) == 4:
        tree(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
