"""Plain-Python renderings of rules the native modules implement.

The tests check the native code against them (differential tests) and the
benchmarks under bench/ measure against them. Nothing here is a test; the
benchmarks put this directory on sys.path and import its modules by their
own names (`import nodes`, `import pb`), without the tests package.
"""
