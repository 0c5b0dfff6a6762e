"""The example host's output against closed forms of the kernels.

Pair 1-2 of the example differs at d = 4 loci, with grid classes s1 = 3,
m = 2 (codes 1 x 1), s2 = 1; at beta = ln 2, exp(-beta) = 1/2.  Every
individual paired with itself gives exactly 1 under the mismatch kernels.
"""
import math
import subprocess
import sys

out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
rows = {tuple(map(int, line.split()[:2])): [float(v) for v in line.split()[2:]]
        for line in out.splitlines()[1:]}
assert len(rows) == 10, out

want = [math.tanh(math.log(2)) ** 4,
        ((1 - 0.125) / (1 + 2 * 0.125)) ** 4,
        (14 / 29) ** 3 * (20 / 29) ** 2 * (5 / 29)]
for got, expected in zip(rows[(1, 2)], want):
    assert abs(got - expected) <= 1e-12 * expected, (got, expected)
for i in range(1, 5):
    assert rows[(i, i)][:2] == [1.0, 1.0], rows[(i, i)]
print("example host: ok")
