# Ctrl-C during a call: the call ends with R's own interrupt condition within
# a second (no result), everything it held is freed, and the same R process
# goes on to answer a valid request correctly.

# Every search form the options select, on one thread and on two. Forms
# whose loops do not yet check for an interrupt are listed in
# `not_polling_yet`; emptying the list runs the test for them too.
search_forms <- expand.grid(search = c("random", "randomwalk", "tabu", "tabu+rw", "timing"),
                            threads = c(1L, 2L), stringsAsFactors = FALSE)
not_polling_yet <- character(0)

expect_clean_interrupt <- function(r, form) {
  expect_identical(r$how, "interrupt", info = form)
  expect_lt(r$seconds, 1, label = paste(form, "seconds from SIGINT to the end of the call"))
  expect_false(is.null(r$small), info = form)
  if (!is.null(r$small)) {
    expect_equal(r$small$criterion, dense_criterion(r$small$permutation, "ar1"), tolerance = 1e-9, info = form)
    expect_setequal(r$small$permutation, 1:12)
  }
}

test_that("an interrupted search of every form ends with R's interrupt and the next call works", {
  skip_if_not_installed("processx")
  for (i in seq_len(nrow(search_forms))) {
    form <- paste0(search_forms$search[i], "/", search_forms$threads[i])
    if (form %in% not_polling_yet) next
    expect_clean_interrupt(interrupted_child(search_forms$search[i], search_forms$threads[i]), form)
  }
})

test_that("an interrupt taken in console output diverted by capture.output ends the call cleanly", {
  skip_if_not_installed("processx")
  # R checks for an interrupt in every hundredth piece of console output.
  # The single-thread tabu forms print a line per loop, and on a field of 12
  # plots their loops take microseconds: the output, diverted into
  # capture.output's text connection, is where the interrupt is taken unless
  # a poll comes first.
  for (search in c("tabu", "tabu+rw")) {
    form <- paste0(search, "/1 under capture.output")
    expect_clean_interrupt(interrupted_child(search, 1L, capture = TRUE, field = c(3L, 4L, 4L)), form)
  }
})
