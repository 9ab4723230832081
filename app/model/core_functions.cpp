/*
 * Fills the table with the core library's functions, in member order.
 */
#include "app/model/core_functions.h"

#include "qmr.h"

namespace qmr::app {

CoreFunctions CoreFunctions::real() { return {qmr_open, qmr_call, qmr_wait, qmr_free, qmr_close}; }

}  // namespace qmr::app
