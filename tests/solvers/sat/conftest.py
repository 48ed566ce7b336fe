import pytest

# The example formula of the interface: exactly one of 1, 2, 3.
EXACTLY_ONE = [[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]]


def pigeonhole(pigeons, holes):
    """Unsatisfiable, and needs some hundred conflicts for 7 pigeons in 6 holes."""
    var = lambda p, h: p * holes + h + 1  # noqa: E731
    clauses = [[var(p, h) for h in range(holes)] for p in range(pigeons)]
    for h in range(holes):
        for p in range(pigeons):
            for q in range(p + 1, pigeons):
                clauses.append([-var(p, h), -var(q, h)])
    return clauses


@pytest.fixture
def exactly_one():
    return [list(c) for c in EXACTLY_ONE]
