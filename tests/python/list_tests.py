"""Lists the unittest tests in a directory's test_*.py files as CTest sees them:
one line per test, "CTEST_NAME<TAB>UNITTEST_ID", found by unittest's own loader.

  list_tests.py DIR PREFIX            PREFIX.METHOD             (test_ dropped)
  list_tests.py DIR PREFIX --module   PREFIX.MODULE.METHOD      (test_ dropped from both)

A file that does not import, or two tests that would get one name, is an error
(exit status 1 and the reason), so that no test drops out of the list unseen.
"""

import sys
import unittest


def tests_in(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from tests_in(item)
        else:
            yield item


def strip_test(word):
    return word[len("test_"):] if word.startswith("test_") else word


def main(argv):
    if len(argv) not in (3, 4) or (len(argv) == 4 and argv[3] != "--module"):
        sys.stderr.write("usage: list_tests.py DIR PREFIX [--module]\n")
        return 2
    directory, prefix, with_module = argv[1], argv[2], len(argv) == 4
    sys.dont_write_bytecode = True  # the source tree stays clean
    loader = unittest.TestLoader()
    suite = loader.discover(directory, pattern="test_*.py", top_level_dir=directory)
    if loader.errors:
        sys.stderr.write("".join(loader.errors))
        return 1
    names = {}
    for test in tests_in(suite):
        test_id = test.id()  # module.Class.method
        module, method = test_id.split(".")[0], test_id.rsplit(".", 1)[1]
        parts = [prefix] + ([strip_test(module)] if with_module else []) + [strip_test(method)]
        name = ".".join(parts)
        if name in names:
            sys.stderr.write("%s and %s would both be the CTest test %s\n" % (names[name], test_id, name))
            return 1
        names[name] = test_id
    if not names:
        sys.stderr.write("no test_*.py tests in %s\n" % directory)
        return 1
    for name in sorted(names):
        print("%s\t%s" % (name, names[name]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
