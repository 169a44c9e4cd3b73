# Makes the inputs of the listings' byte-for-byte fixtures: pages.txt
# (ls-files output), history.txt (a history log) and recent.txt (a
# recent-changes log), deterministically. The .json files beside them are
# what the listings made of these inputs before the reading of git's output
# was reworked for speed (the library at commit c863f16); a listing must
# keep giving exactly those bytes.
import random
r = random.Random(18)
words = ["Home", "Guide", "Start", "caf\xc3\xa9", "\xe2\x82\xac uro", "say \"hi\"", "back\\slash", "tab\there",
         "a.wiki", "Notes", "\x01ctl", "\xff\xferaw", "\xc3", "x/y/z", ".hidden", "sp ace", "\x7f", "\xf0\x9f\x98\x80"]
def b(s): return s.encode('latin-1')
def title():
    return "/".join(r.choice(words) for _ in range(r.randint(1, 3)))
def quoted(path):
    out = '"'
    for ch in path:
        o = ord(ch)
        if ch == '"': out += '\\"'
        elif ch == '\\': out += '\\\\'
        elif ch == '\t': out += '\\t'
        elif o < 0x20 or o >= 0x7f: out += '\\%03o' % o
        else: out += ch
    return out + '"'
def path_line():
    t = title()
    k = r.random()
    if k < 0.05: return "notes/" + t + ".txt"
    if k < 0.08: return "pages/.wiki"
    if k < 0.10: return "warning: " + t
    p = "pages/" + t + ".wiki"
    if r.random() < 0.15: p = quoted(p)
    return p
def ending():
    k = r.random()
    return "\r\n" if k < 0.1 else "\n\n" if k < 0.15 else "\n"
pages = "".join((("\r" if r.random() < 0.03 else "") + path_line() + ending()) for _ in range(3000))
open("pages.txt", "wb").write(b(pages))
def hexhash(): return "".join(r.choice("0123456789abcdef") for _ in range(40))
def header_fields():
    return [hexhash(), r.choice(["Wiki User", "Ann Example", "B\xc3\xb6 \"Q\"", "tab\tman"]),
            "2024-03-%02d %02d:%02d:%02d +0100" % (r.randint(1, 28), r.randint(0, 23), r.randint(0, 59), r.randint(0, 59)),
            r.choice(["Update Home", "say \"hi\" \\ caf\xc3\xa9", "with\x1fseparator", "cr at end\r", "\x01\x02 ctl", "\xff bad", ""])
            + ("" if r.random() < 0.7 else " " + title())]
lines = []
for i in range(700):
    k = r.random()
    if k < 0.03: lines.append("warning: no separators"); continue
    if k < 0.05: lines.append(""); continue
    f = header_fields()
    if k < 0.07: f = f[:2]
    lines.append(("\r" if r.random() < 0.03 else "") + "\x1f".join(f))
open("history.txt", "wb").write(b("\n".join(lines)))
out = ""
for i in range(320):
    f = header_fields()
    k = r.random()
    if k < 0.03: f = f[:1]
    elif k < 0.06: f = f[:2]
    elif k < 0.08: f = f[:3]
    f[0] = f[0] * (4 if r.random() < 0.02 else 1)
    out += "commit:" + "\x1f".join(f) + ending() + "\n"
    for j in range(r.randint(0, 6)):
        st = r.choice(["M", "A", "D", "R100", "C075", "T"])
        p1 = path_line()
        if st[0] in "RC":
            out += st + "\t" + p1 + "\t" + path_line() + ending()
        else:
            out += st + r.choice(["\t", "\t  ", "\t\t "]) + p1 + ending()
    if r.random() < 0.03: out += "fatal: stray line\n"
open("recent.txt", "wb").write(b(out))
