// The JSON module: member tables, writer, reader and validator.
#pragma once

#include "json/collector.hpp"
#include "json/decoder.hpp"
#include "json/members.hpp"
#include "json/scanner.hpp"
#include "json/text.hpp"
#include "json/validate.hpp"
#include "json/writer.hpp"
