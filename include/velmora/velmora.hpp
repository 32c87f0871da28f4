// The binding layer shared by every velmora extension module.
#pragma once

#include "args.hpp"
#include "errors.hpp"
#include "guards.hpp"
#include "module.hpp"
#include "prelude.hpp"
