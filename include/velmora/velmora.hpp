// The binding layer shared by every velmora extension module: include this one header.
#pragma once

#include "args.hpp"
#include "compat.hpp"
#include "contextmanager.hpp"
#include "coroutine.hpp"
#include "errors.hpp"
#include "generator.hpp"
#include "guards.hpp"
#include "module.hpp"
#include "paths.hpp"
#include "prelude.hpp"
#include "pyclass.hpp"
#include "statements.hpp"

// The names a module's source uses without qualification. A module opens its anonymous namespace
// with `using namespace velmora::shorthand;`; everything else of the layer is spelled `velmora::...`.
namespace velmora {
namespace shorthand {
namespace py = pybind11;
using velmora::attr;
using velmora::borrow;
using velmora::Call;
using velmora::call_method;
using velmora::call_method_kw;
using velmora::check;
using velmora::compare;
using velmora::contains;
using velmora::equal;
using velmora::get_item;
using velmora::global;
using velmora::invoke;
using velmora::is_text;
using velmora::is_instance;
using velmora::Method;
using velmora::Name;
using velmora::set_attr;
using velmora::set_item;
using velmora::Signature;
using velmora::snapshot;
using velmora::steal;
using velmora::truthy;
using velmora::utf8;
}  // namespace shorthand
}  // namespace velmora
