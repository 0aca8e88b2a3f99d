# Fails unless the shared library defines exactly the handler symbols (the
# float64 ones and their float32 twins) and the prepared-length query.
execute_process(COMMAND nm -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE symbols
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^ \n]+\n" names "${symbols}")
string(REPLACE "\n" "" names "${names}")
list(SORT names)
if(NOT names STREQUAL "CordavexPrepare;CordavexPrepareF32;CordavexPreparedLength;CordavexSolve;CordavexSolveBackward;CordavexSolveBackwardF32;CordavexSolveBackwardVectors;CordavexSolveBackwardVectorsF32;CordavexSolveBatch;CordavexSolveBatchF32;CordavexSolvePrepared;CordavexSolvePreparedF32;CordavexSolveWarm;CordavexSolveWarmBatch;CordavexSolveWarmBatchF32")
  message(FATAL_ERROR "unexpected exported symbols: ${names}")
endif()
message(STATUS "exported: ${names}")
