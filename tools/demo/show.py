#!/usr/bin/env python3
"""Formats korvane's control answers for the demo, one screen per interface.

  show.py answers CARD CONFIG   (stdin: im_replies)   each attachment's answer by name
  show.py interfaces CARD CONFIG                      the attached interfaces, one per line:
                                                      "<ifh> <name>"
  show.py results IFH           (stdin: km json)      the classification results of one interface
"""
import json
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
    seen = []
    for a in json.load(open(config_path)).get("attachments", []):
        ifh = num(a["ifh"])
        if ifh not in seen:
            seen.append(ifh)
            print("0x%x %s" % (ifh, name.get(ifh, hex(ifh))))


def results(ifh):
    ifh = num(ifh)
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
        for n, r in enumerate(a.get("results", [])):
            print("  class %d  %s" % (n + 1, r))
    if not shown:
        print("(no classification results)")


if __name__ == "__main__":
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "answers" and len(sys.argv) == 4:
        answers(sys.argv[2], sys.argv[3])
    elif cmd == "interfaces" and len(sys.argv) == 4:
        interfaces(sys.argv[2], sys.argv[3])
    elif cmd == "results" and len(sys.argv) == 3:
        results(sys.argv[2])
    else:
        sys.exit(__doc__)
