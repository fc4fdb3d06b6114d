#!/usr/bin/env python3
"""Compiles and runs every C++ and CMake block of README.md (and of the other
pages given) against the installed library, so that the docs cannot drift
from it.

usage: readme_blocks_test.py BUILD_DIR CXX_COMPILER README [PAGE...]

How the blocks become programs:
  - A C++ block of nothing but #include lines, `using` and namespace aliases
    is a preamble: it heads every other C++ file (and is compiled alone).
  - Any other C++ block is the body of `int main()`, after the preamble,
    <cstdio> and <vector>; its own #include lines go to the top of its file.
    A block that defines main itself is compiled as it is.
  - The CMake blocks are the consumer's CMakeLists.txt: the target they name
    in target_link_libraries is created first (from the preamble), the other
    blocks' programs link OctreeEngine::engine.
Every program is built with -Wall -Wextra -Werror and run in a scratch
directory; each must exit 0.
"""
import os
import re
import subprocess
import sys
import tempfile


def blocks(text):
    """(language, body, line) of every fenced block."""
    out = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\S*)\s*$", lines[i])
        if m and m.group(1):
            lang, start, body = m.group(1).lower(), i + 1, []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            out.append((lang, "\n".join(body) + "\n", start + 1))
        i += 1
    return out


def is_preamble(body):
    for line in body.split("\n"):
        s = line.strip()
        if not s or s.startswith("//") or s.startswith("#include") or s.startswith("using "):
            continue
        if re.match(r"^namespace \w+ = [\w:]+;", s):
            continue
        return False
    return True


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)
    return r.returncode, r.stdout


def main():
    build, cxx = sys.argv[1:3]
    pages = sys.argv[3:]
    found = []
    for page in pages:
        name = os.path.basename(page)
        found += [(lang, b, f"{name}:{line}") for lang, b, line in blocks(open(page, encoding="utf-8").read())]
    cpp = [(b, line) for lang, b, line in found if lang in ("cpp", "c++")]
    cmake = [(b, line) for lang, b, line in found if lang == "cmake"]
    if not cpp or not cmake:
        print(f"{', '.join(pages)}: expected C++ and CMake blocks, found {len(cpp)} and {len(cmake)}")
        return 1
    preamble = "".join(b for b, _ in cpp if is_preamble(b))
    programs = [(b, line) for b, line in cpp if not is_preamble(b)]

    with tempfile.TemporaryDirectory() as scratch:
        prefix = os.path.join(scratch, "prefix")
        code, log = run(["cmake", "--install", build, "--prefix", prefix, "--component", "development"])
        if code:
            print(log)
            return 1
        src = os.path.join(scratch, "src")
        os.makedirs(src)
        with open(os.path.join(src, "preamble.cpp"), "w") as f:
            f.write(preamble + "\nint main() { return 0; }\n")
        lists = ["cmake_minimum_required(VERSION 3.16)", "project(readme LANGUAGES CXX)",
                 "set(CMAKE_CXX_STANDARD 17)", "set(CMAKE_CXX_STANDARD_REQUIRED ON)",
                 "add_compile_options(-Wall -Wextra -Werror)"]
        for body, line in cmake:
            m = re.search(r"target_link_libraries\(\s*([\w-]+)", body)
            if m:
                lists.append(f"add_executable({m.group(1)} preamble.cpp)  # {line}")
            lists.append(f"# {line}\n{body}")
        names = []
        for n, (body, line) in enumerate(programs):
            name = "block-" + re.sub(r"[^A-Za-z0-9]+", "-", line)
            includes = [l for l in body.split("\n") if l.strip().startswith("#include")]
            rest = "\n".join(l for l in body.split("\n") if not l.strip().startswith("#include"))
            with open(os.path.join(src, name + ".cpp"), "w") as f:
                if re.search(r"\bint\s+main\s*\(", body):
                    f.write(f"// {line}\n{body}")
                else:
                    f.write("\n".join(includes) + "\n#include <cstdio>\n#include <vector>\n" + preamble +
                            f"\n// {line}\nint main()\n{{\n{rest}\n    return 0;\n}}\n")
            lists.append(f"add_executable({name} {name}.cpp)")
            lists.append(f"target_link_libraries({name} PRIVATE OctreeEngine::engine)")
            names.append((name, line))
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write("\n".join(lists) + "\n")
        out = os.path.join(scratch, "build")
        code, log = run(["cmake", "-S", src, "-B", out, f"-DCMAKE_PREFIX_PATH={prefix}",
                         f"-DCMAKE_CXX_COMPILER={cxx}"])
        if code:
            print(log)
            return 1
        code, log = run(["cmake", "--build", out, "-j2"])
        if code:
            print(log)
            print("a block does not compile (PAGE:LINE names it above)")
            return 1
        work = os.path.join(scratch, "work")
        os.makedirs(work)
        for name, line in names:
            code, log = run([os.path.join(out, name)], cwd=work)
            print(f"{line}: exit {code}")
            if log:
                print("    " + log.strip().replace("\n", "\n    "))
            if code:
                print(f"{line}: the block failed when run")
                return 1
        print(f"{len(pages)} pages: {len(cpp)} C++ and {len(cmake)} CMake blocks compiled, {len(names)} run")
    return 0


if __name__ == "__main__":
    sys.exit(main())
