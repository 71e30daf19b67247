#!/usr/bin/env bash
# Checks that the sources of every library and test executable can share one
# translation unit: names at file scope (anonymous namespaces, statics) that
# two files of a target both define break a unity build as soon as the two
# land in one batch, whichever files happen to be batched together today.
# Each target's sources are compiled together as one file, syntax only.
# Usage: scripts/unity_check.sh (uses build-unity-check, configured here).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
dir=${TALVEX_UNITY_CHECK_DIR:-build-unity-check}
talvex_configure "$dir" -DTALVEX_UNITY_BUILD=ON -DTALVEX_BUILD_BENCH=OFF
cmake --build "$dir" --target talvex_build_revision >/dev/null
python3 - "$dir" <<'EOF'
import collections, concurrent.futures, json, os, re, shlex, subprocess, sys
build = os.path.abspath(sys.argv[1])
by_target = collections.defaultdict(list)
for entry in json.load(open(f"{build}/compile_commands.json")):
    match = re.search(r"CMakeFiles/([^/]+)\.dir/Unity/unity_(\d+)_cxx\.cxx$", entry["file"])
    if match:
        by_target[match.group(1)].append((int(match.group(2)), entry))

def check(target, batches):
    batches.sort(key=lambda b: b[0])
    whole = f"{build}/unity_check_{target}.cxx"
    with open(whole, "w") as out:
        for _, entry in batches:
            out.writelines(l for l in open(entry["file"]) if l.startswith("#include"))
    args = shlex.split(batches[0][1]["command"])
    for flag in ("-o", "-c"):
        i = args.index(flag)
        del args[i:i + 2]
    args = [a for a in args if a not in ("ccache", "-g")] + ["-fsyntax-only", "-fmax-errors=20", whole]
    if args[0].endswith("ccache"):
        args = args[1:]
    run = subprocess.run(args, cwd=batches[0][1]["directory"], capture_output=True, text=True)
    return run.returncode, f"{target}: {len(batches)} batches\n" + run.stdout + run.stderr

# Three at a time, as every build on this machine.
jobs = int(os.environ.get("TALVEX_UNITY_CHECK_JOBS", "3"))
failed = []
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    checks = {target: pool.submit(check, target, batches)
              for target, batches in sorted(by_target.items()) if len(batches) >= 2}
    for target, future in checks.items():
        code, output = future.result()
        print(output, end="", flush=True)
        if code != 0:
            failed.append(target)
if failed:
    sys.exit("file-scope names clash in: " + ", ".join(failed))
print("no file-scope clashes")
EOF
