test_that("the engine library loads into R", {
  dll <- getLoadedDLLs()[["zelk"]]
  expect_false(is.null(dll))
  expect_match(dll[["path"]], "zelk\\.so$")
})
