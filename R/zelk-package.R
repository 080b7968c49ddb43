# The package's work is done by the compiled engine, called as
# .Call("zk_data", data, known, residual, initial, options, PACKAGE = "zelk").
NULL
