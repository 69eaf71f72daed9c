// The fixed failures of the stores, recognised by identity (core::Error::Is), also through
// any error that wraps them.
#pragma once

#include "core/error.hpp"

namespace store {

extern const core::Error ErrNotFound;          // "record not found"
extern const core::Error NotRowEffectedError;  // "error rows affected"
extern const core::Error DeleteError;          // "error deleting record"
extern const core::Error ErrEditConflict;      // "edit conflict"

}  // namespace store
