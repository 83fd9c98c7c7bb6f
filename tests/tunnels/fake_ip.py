#!/usr/bin/python3
"""A recording stand-in for `ip` (and `wg`) that answers as a kernel with GRE, IPIP, SIT, FOU,
L2TP, XFRM interfaces, ESP states and WireGuard would.

Calls are taken one at a time. Every call is appended to FAKE_IP_LOG as one JSON line {"program", "args", "stdin"}. Links of the
types this machine's kernel lacks live as directories under FAKE_IP_SYSROOT (a stand-in for
/sys/class/net with operstate and statistics files). Rules in FAKE_IP_RULES (a JSON list) answer
matching commands first: {"match": text in the joined arguments, "code", "stdout", "stderr",
"create": a link to make before answering, "times": how often (-1 always)}. Whatever the
stand-in does not model goes to the real `ip` (FAKE_IP_REAL), inside the caller's namespace.
"""
import fcntl
import json
import os
import shutil
import sys

REAL = os.environ.get("FAKE_IP_REAL", "/usr/sbin/ip")
SYSROOT = os.environ["FAKE_IP_SYSROOT"]
LOG = os.environ["FAKE_IP_LOG"]
RULES = os.environ.get("FAKE_IP_RULES", "")
STATE = os.path.join(os.path.dirname(LOG), "fake-kernel.json")
FAKE_TYPES = {"gre", "ipip", "sit", "etherip", "xfrm", "wireguard", "ip6tnl", "ip6gre"}


def record(program, args, stdin):
    with open(LOG, "a") as log:
        log.write(json.dumps({"program": program, "args": args, "stdin": stdin}) + "\n")


def load_state():
    try:
        with open(STATE) as f:
            return json.load(f)
    except FileNotFoundError:
        return {"l2tp_tunnels": [], "l2tp_sessions": [], "fou": [], "states": []}


def save_state(state):
    with open(STATE, "w") as f:
        json.dump(state, f)


def apply_rule(joined):
    if not RULES or not os.path.exists(RULES):
        return None
    with open(RULES) as f:
        rules = json.load(f)
    for rule in rules:
        if rule["match"] in joined and rule.get("times", -1) != 0:
            if rule.get("times", -1) > 0:
                rule["times"] -= 1
                with open(RULES, "w") as f:
                    json.dump(rules, f)
            if rule.get("create"):
                make_link(rule["create"], {"type": "rule"})
            return rule.get("code", 0), rule.get("stdout", ""), rule.get("stderr", "")
    return None


def link_dir(name):
    return os.path.join(SYSROOT, name)


def is_fake(name):
    return os.path.isdir(link_dir(name))


def make_link(name, meta):
    os.makedirs(os.path.join(link_dir(name), "statistics"), exist_ok=True)
    with open(os.path.join(link_dir(name), "operstate"), "w") as f:
        f.write("down\n")
    for counter in ("rx_packets", "tx_packets", "rx_bytes", "tx_bytes"):
        with open(os.path.join(link_dir(name), "statistics", counter), "w") as f:
            f.write("0\n")
    meta.setdefault("addrs", [])
    write_meta(name, meta)


def read_meta(name):
    with open(os.path.join(link_dir(name), "meta.json")) as f:
        return json.load(f)


def write_meta(name, meta):
    with open(os.path.join(link_dir(name), "meta.json"), "w") as f:
        json.dump(meta, f)


def value_after(args, word):
    for i in range(len(args) - 1):
        if args[i] == word:
            return args[i + 1]
    return None


# How iproute2 reads the words of `ip link add` before "type" (iplink_parse): flags, words that
# take a value (some also by a prefix, as its matches() does), "name"/"dev" whose next word is
# the name whatever it is, and any other word as the name itself.
LINK_FLAGS = {"up", "down", "nomaster"}
LINK_VALUES = {"index", "mtu", "netns", "group", "mode", "state", "master", "numtxqueues", "numrxqueues", "qlen",
               "brd", "addrgenmode", "multicast", "allmulticast", "promisc", "trailers", "arp", "dynamic"}
LINK_VALUE_PREFIXES = ("link", "address", "broadcast", "txqueuelen", "txqlen", "alias")

# The same for `ip tunnel add` and `ip -6 tunnel add` (ip/iptunnel.c, ip/ip6tunnel.c parse_args).
TUNNEL_FLAGS = {"seq", "iseq", "oseq", "csum", "icsum", "ocsum", "nopmtudisc", "pmtudisc", "6rd-reset", "isatap",
                "ignore-df", "noignore-df", "allow-localremote", "noallow-localremote"}
TUNNEL_VALUES = {"mode", "key", "ikey", "okey", "remote", "local", "dev", "ttl", "hoplimit", "hlim", "tos", "tclass",
                 "6rd-prefix", "6rd-relay_prefix", "encaplimit", "flowlabel", "fwmark", "encap"}
TUNNEL_VALUE_PREFIXES = ("dsfield",)

# The name the kernel gives a tunnel added without one: the next of its kind, the first being
# the kind's fallback device.
UNNAMED_TUNNELS = {"gre": "gre1", "ip6gre": "ip6gre1", "ipip": "tunl1", "sit": "sit1", "ipip6": "ip6tnl1",
                   "ip6ip6": "ip6tnl1"}


def read_words(words, flags, values, value_prefixes):
    """The name the words give (None without one) and the values of the keywords, or an error."""
    name, given = None, {}
    i = 0
    while i < len(words):
        word = words[i]
        if word in flags:
            given[word] = True
            i += 1
            continue
        if word in values or any(k.startswith(word) for k in value_prefixes):
            if i + 1 == len(words):
                return None, None, 'Command line is not complete. Try option "help"'
            given[word] = words[i + 1]
            i += 2
            continue
        if word in ("name", "dev"):
            i += 1
            if i == len(words):
                return None, None, 'Command line is not complete. Try option "help"'
            word = words[i]
        if name is not None:
            return None, None, 'Error: either "dev" is duplicate, or "%s" is a garbage.' % word
        name = word
        i += 1
    return name, given, None


def link_add(args):
    kind = value_after(args, "type")
    if kind not in FAKE_TYPES:
        return None
    cut = args.index("type")
    name, given, error = read_words(args[2:cut], LINK_FLAGS, LINK_VALUES, LINK_VALUE_PREFIXES)
    if error:
        return 255, "", error
    # A link added without a name gets the kernel's next of its kind.
    number = 0
    while name is None:
        name = None if is_fake("%s%d" % (kind, number)) else "%s%d" % (kind, number)
        number += 1
    if is_fake(name):
        return 2, "", "RTNETLINK answers: File exists"
    meta = {"type": kind}
    if_id = value_after(args[cut:], "if_id")
    if if_id:
        meta["if_id"] = int(if_id, 0)
    make_link(name, meta)
    if given.get("up"):
        with open(os.path.join(link_dir(name), "operstate"), "w") as f:
            f.write("unknown\n")
    return 0, "", ""


def tunnel_add(args):
    name, given, error = read_words(args[2:], TUNNEL_FLAGS, TUNNEL_VALUES, TUNNEL_VALUE_PREFIXES)
    if error:
        return 255, "", error
    mode = given.get("mode") or ""
    if "dev" in given and not is_fake(given["dev"]):
        return 1, "", 'Cannot find device "%s"' % given["dev"]
    name = name or UNNAMED_TUNNELS.get(mode, "tunl1")
    if is_fake(name):
        return 1, "", 'add tunnel "%s" failed: File exists' % name
    make_link(name, {"type": "tunnel-" + mode})
    return 0, "", ""


def l2tp(args, state):
    action, what = args[1], args[2]
    tunnel_id = value_after(args, "tunnel_id")
    if action == "add" and what == "tunnel":
        if tunnel_id in state["l2tp_tunnels"]:
            return 2, "", "RTNETLINK answers: File exists"
        state["l2tp_tunnels"].append(tunnel_id)
    elif action == "add" and what == "session":
        if tunnel_id not in state["l2tp_tunnels"]:
            return 2, "", "RTNETLINK answers: No such file or directory"
        make_link(value_after(args, "name"), {"type": "l2tp"})
        state["l2tp_sessions"].append([tunnel_id, value_after(args, "session_id")])
    elif action == "del" and what == "session":
        key = [tunnel_id, value_after(args, "session_id")]
        if key not in state["l2tp_sessions"]:
            return 2, "", "RTNETLINK answers: No such file or directory"
        state["l2tp_sessions"].remove(key)
    elif action == "del" and what == "tunnel":
        if tunnel_id not in state["l2tp_tunnels"]:
            return 2, "", "RTNETLINK answers: No such file or directory"
        state["l2tp_tunnels"].remove(tunnel_id)
    return 0, "", ""


def fou(args, state):
    port = value_after(args, "port")
    if args[1] == "add":
        if port in state["fou"]:
            return 2, "", "RTNETLINK answers: File exists"
        state["fou"].append(port)
    elif port in state["fou"]:
        state["fou"].remove(port)
    else:
        return 2, "", "RTNETLINK answers: No such file or directory"
    return 0, "", ""


def xfrm_state(args, state):
    if len(args) == 2 or args[2] == "list":
        out = ""
        for s in state["states"]:
            out += "src %s dst %s\n\tproto esp spi %s reqid %s mode tunnel\n\treplay-window 0\n" % (
                s["src"], s["dst"], s["spi"], s["reqid"])
            out += "\taead rfc4106(gcm(aes)) %s 128\n\tif_id %s\n\tsel src 0.0.0.0/0 dst 0.0.0.0/0\n" % (
                s["key"], s["if_id"])
        return 0, out, ""
    wanted = {"src": value_after(args, "src"), "dst": value_after(args, "dst"), "spi": value_after(args, "spi")}
    match = [s for s in state["states"] if all(s[k] == v for k, v in wanted.items())]
    if args[2] == "add":
        if match:
            return 2, "", "RTNETLINK answers: File exists"
        aead = args.index("aead")
        state["states"].append(dict(wanted, reqid=value_after(args, "reqid"), key=args[aead + 2],
                                    if_id=value_after(args, "if_id")))
        return 0, "", ""
    if args[2] == "delete":
        if not match:
            return 2, "", "RTNETLINK answers: No such process"
        state["states"].remove(match[0])
        return 0, "", ""
    return None


def link_kind(meta_type):
    """The kind a real kernel reports for a link made this way (none for L2TP sessions)."""
    if meta_type.startswith("tunnel-"):
        mode = meta_type[len("tunnel-"):]
        return {"ipip6": "ip6tnl", "ip6ip6": "ip6tnl"}.get(mode, mode)
    return None if meta_type in ("l2tp", "rule") else meta_type


def on_fake_link(args, json_output=False):
    name = value_after(args, "dev")
    if name is None and args[:2] == ["link", "show"]:
        name = args[2]
    if name is None or not is_fake(name):
        return None
    meta = read_meta(name)
    if args[0] == "link" and args[1] == "set":
        if "alias" in args:
            meta["alias"] = value_after(args, "alias")
            write_meta(name, meta)
        if "up" in args:
            with open(os.path.join(link_dir(name), "operstate"), "w") as f:
                f.write("unknown\n")
        return 0, "", ""
    if args[0] == "link" and args[1] == "delete":
        shutil.rmtree(link_dir(name))
        return 0, "", ""
    if args[0] == "link" and args[1] == "show" and json_output:
        link = {"ifindex": 9, "ifname": name}
        kind = link_kind(meta["type"])
        if kind:
            link["linkinfo"] = {"info_kind": kind}
        if meta.get("alias"):
            link["ifalias"] = meta["alias"]
        return 0, json.dumps([link]) + "\n", ""
    if args[0] == "link" and args[1] == "show":
        out = "9: %s: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1400 qdisc noqueue state UNKNOWN mode DEFAULT\n" % name
        out += "    link/none  promiscuity 0 minmtu 0 maxmtu 65535 \n"
        if "if_id" in meta:
            out += "    xfrm if_id %s addrgenmode eui64 numtxqueues 1\n" % hex(meta["if_id"])
        return 0, out, ""
    if args[0] == "address" and args[1] == "replace":
        peer = value_after(args, "peer")
        line = "inet " + args[2] + (" peer " + peer + "/32" if peer else "")
        if ":" in args[2]:
            line = line.replace("inet ", "inet6 ")
        if line not in meta["addrs"]:
            meta["addrs"].append(line)
        write_meta(name, meta)
        return 0, "", ""
    if args[0] == "addr" and args[1] == "show":
        out = "".join("9: %s    %s scope global %s\\       valid_lft forever preferred_lft forever\n" % (
            name, line, name) for line in meta["addrs"])
        return 0, out, ""
    if args[0] == "route":
        return 0, "", ""
    return None


def run_ip(args, state):
    joined = " ".join(args)
    ruled = apply_rule(joined)
    if ruled:
        return ruled
    words = [a for a in args if a not in ("-6", "-4", "-o", "-d", "-j")]
    if not words:
        return None
    if words[:2] == ["link", "add"]:
        return link_add(words)
    if words[:2] == ["tunnel", "add"]:
        return tunnel_add(words)
    if words[0] == "l2tp":
        return l2tp(words, state)
    if words[0] == "fou":
        return fou(words, state)
    if words[:2] == ["xfrm", "state"]:
        return xfrm_state(words, state)
    return on_fake_link(words, "-j" in args)


def in_host_namespace():
    return str(os.stat("/proc/self/ns/net").st_ino) == os.environ.get("FAKE_IP_HOST_NS", "")


def answer(result):
    code, out, err = result
    sys.stdout.write(out)
    if err:
        sys.stderr.write(err + "\n")
    sys.exit(code)


def main():
    program, args = sys.argv[1], sys.argv[2:]
    stdin = sys.stdin.read() if args[:2] == ["-batch", "-"] else None
    # Calls may come from several threads of a test at once: one at a time reads and writes the
    # fake kernel's state and the rules (the lock goes with this process, or before the exec).
    lock = open(STATE + ".lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    record(program, args, stdin)
    if program == "wg":
        # The configuration file is gone once the caller returns: keep what it held.
        if args[:1] == ["setconf"]:
            with open(args[2]) as f:
                record("wg-config", [args[2], "%04o" % (os.stat(args[2]).st_mode & 0o777)], f.read())
        answer(apply_rule("wg " + " ".join(args)) or (0, "", ""))
    state = load_state()
    if stdin is not None:
        for number, line in enumerate(stdin.splitlines(), 1):
            result = run_ip(line.split(), state)
            if result is None or result[0] != 0:
                save_state(state)
                err = result[2] if result else "Object \"%s\" is unknown" % line.split()[0]
                answer((1, "", err + "\nCommand failed -:%d" % number))
        save_state(state)
        answer((0, "", ""))
    result = run_ip(args, state)
    save_state(state)
    if result is None:
        # Tests change only namespaces of their own: the host's is reached for managing those alone.
        if in_host_namespace() and args[:1] != ["netns"] and args[:1] != ["-n"]:
            answer((97, "", "fake ip: refusing to pass to the host namespace: " + " ".join(args)))
        lock.close()
        os.execv(REAL, [REAL] + args)
    answer(result)


main()
