"""SAT solvers: the back-end interface, its back ends and preprocessing."""
