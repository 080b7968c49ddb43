library(testthat)
library(zelk)
test_check("zelk")
