#!/usr/bin/env python3
"""Prints the benchmark tables (medians) from bench/run.sh's JSON results."""
import json
import os
import sys


def medians(path):
    with open(path) as f:
        data = json.load(f)
    result = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            name = b["run_name"]
            scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
            result[name] = b["real_time"] * scale
    return result, data["context"]


def main():
    out = sys.argv[1]
    m, ctx = medians(os.path.join(out, "all.json"))
    print(f"Machine: {ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz; "
          f"{os.popen('git --version').read().strip()}; {ctx.get('date')}\n")
    rows = [
        ("open of a wiki whose settings are right (floor: one config read)", "lib_open", "floor_open"),
        ("save, distinct pages", "lib_save/0", "floor_save/0"),
        ("save, same page", "lib_save/1", "floor_save/1"),
        ("get_page", "lib_get_page", "floor_get_page"),
        ("get_revision", "lib_get_revision", "floor_get_revision"),
        ("get_diff", "lib_get_diff", "floor_get_diff"),
        ("page history, 10 commits", "lib_history/10", "floor_history/10/8"),
        ("page history, 50 commits", "lib_history/50", "floor_history/50/8"),
        ("page history, 200 commits", "lib_history/200", "floor_history/200/8"),
        ("page history, 1,000 commits", "lib_history/1000", "floor_history/1000/8"),
        ("whole-wiki history, 1,000 commits", "lib_wiki_history/1000", "floor_wiki_history/1000"),
        ("whole-wiki history, 10,000 commits", "lib_wiki_history/10000", "floor_wiki_history/10000"),
        ("page list, 1,000 pages", "lib_list_pages/1000", "floor_list_pages/1000"),
        ("page list, 10,000 pages", "lib_list_pages/10000", "floor_list_pages/10000"),
        ("recent changes, 50 commits", "lib_recent", "floor_recent"),
        ("rename of a page", "lib_rename", "floor_rename"),
        ("save of a 1 MB file (floor flushes it too)", "lib_save_file", "floor_save_file/1"),
        ("save of a 1 MB file (floor without the flush)", "lib_save_file", "floor_save_file/0"),
        ("get_file of a 1 MB file (no git)", "lib_get_file", "floor_get_file"),
    ]
    print("| operation | library (ms) | floor (ms) | library / floor |")
    print("|---|---|---|---|")
    for label, lib, floor in rows:
        if lib in m and floor in m:
            print(f"| {label} | {m[lib]:.3f} | {m[floor]:.3f} | {m[lib] / m[floor]:.3f} |")
    print()
    print("| page history vs the sequential floor | library (ms) | sequential floor (ms) | ratio |")
    print("|---|---|---|---|")
    for n in (10, 200, 1000):
        lib, seq = f"lib_history/{n}", f"floor_history/{n}/1"
        if lib in m and seq in m:
            print(f"| {n} commits | {m[lib]:.1f} | {m[seq]:.1f} | {m[lib] / m[seq]:.3f} |")
    for k in (1, 2, 4, 8):
        name = f"floor_history/200/{k}"
        if name in m:
            print(f"\nfloor, 200 commits, {k}-way: {m[name]:.1f} ms", end="")
    print("\n")
    print("| page history vs lookups from 8 threads | library (ms) | 8-thread floor (ms) | ratio |")
    print("|---|---|---|---|")
    for n in (50, 200):
        lib, threaded = f"lib_history/{n}", f"floor_history_threads/{n}/8"
        if lib in m and threaded in m:
            print(f"| {n} commits | {m[lib]:.1f} | {m[threaded]:.1f} | {m[lib] / m[threaded]:.3f} |")
    print()
    ways = ("posix_spawnp, PATH searched", "posix_spawn, path resolved once", "clone() without waiting")
    print("| how a git is started | caller waits (us) | history 50, 8 at a time (ms) | history 200, 8 at a time (ms) |")
    print("|---|---|---|---|")
    for k, way in enumerate(ways):
        wait = m.get(f"floor_spawn_wait/{k}/manual_time")
        runs = [m.get(f"floor_history/{n}/8") if k == 0 else m.get(f"floor_history_spawn/{n}/8/{k}") for n in (50, 200)]
        cells = [f"{wait * 1000:.0f}" if wait else "-"] + [f"{r:.1f}" if r else "-" for r in runs]
        print(f"| {way} | " + " | ".join(cells) + " |")
    print()
    for name, label in (("host_list_pages/10000", "page list JSON from captured output, 10,000 pages"),
                        ("host_wiki_history/10000", "history JSON from captured log, 10,000 commits")):
        if name in m:
            print(f"{label}: {m[name] * 1000:.0f} us")
    print()
    if "floor_git_version" in m:
        print(f"one `git --version`: {m['floor_git_version']:.2f} ms\n")
    heaps = {}
    for mb in (0, 1024, 4096):
        path = os.path.join(out, f"heap{mb}.json")
        if os.path.exists(path):
            heaps[mb] = medians(path)[0]
    if 0 in heaps:
        print("| host heap touched | save, distinct (ms) | ratio | save, same (ms) | ratio | history 200 (ms) | ratio |")
        print("|---|---|---|---|---|---|---|")
        for mb, h in heaps.items():
            cells = []
            for name in ("lib_save/0", "lib_save/1", "lib_history/200"):
                cells.append(f"{h[name]:.2f} | {h[name] / heaps[0][name]:.3f}")
            print(f"| {mb // 1024} GB | " + " | ".join(cells) + " |")


main()
