/*
 * Each fixed store error is built once, so callers can match it by identity.
 */
#include "store/errors.hpp"

namespace store {

const core::Error ErrNotFound = core::Error::New("record not found");
const core::Error NotRowEffectedError = core::Error::New("error rows affected");
const core::Error DeleteError = core::Error::New("error deleting record");
const core::Error ErrEditConflict = core::Error::New("edit conflict");

}  // namespace store
