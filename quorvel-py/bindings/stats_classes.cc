/*
 * Gives Python three read-only classes: a rewrite's counters, its timings, and a statement
 * summary. Each object holds its C++ value directly after the Python header, with a getter table
 * that converts one field per attribute into a new Python int, float or list. A type is readied
 * once, either when the module registers it or when a `new_*` call first builds an object of it.
 * Objects are freed through `value_dealloc`, which runs the C++ destructor before releasing the
 * memory.
 */
#include "quorvel-py/bindings/stats_classes.h"

#include <cstddef>
#include <new>
#include <utility>

#include "quorvel-py/bindings/conversions.h"

namespace quorvel_py::bindings {

namespace {

using quorvel::diagnostics::RewriteStats;
using quorvel::diagnostics::RewriteStatsTimings;

// The C++ value sits in the object itself; the types are static, so these objects need no
// reference to their type beyond the one the interpreter keeps.
template <class Value>
struct ValueObject {
  // The header must come first so that a `PyObject*` to one of these objects can be cast to
  // `ValueObject<Value>*`.
  PyObject_HEAD
  Value value;
};

template <class Value>
Value& value_of(PyObject* self) {
  // Assumes `self` was allocated for a type whose size is `sizeof(ValueObject<Value>)` with this
  // same `Value`; the getter tables and `make_type` calls below pair them.
  return reinterpret_cast<ValueObject<Value>*>(self)->value;
}

template <class Value>
void value_dealloc(PyObject* self) {
  // `tp_free` only releases memory, so the value built by placement new in `make_value_object`
  // must be destroyed here, or its strings and vectors would leak.
  value_of<Value>(self).~Value();
  Py_TYPE(self)->tp_free(self);
}

// Allocates an object of `type` and moves `value` into it.
template <class Value>
PyObject* make_value_object(PyTypeObject* type, Value value) {
  // `tp_alloc` is inherited by `PyType_Ready` and returns raw object memory with the header set;
  // the value slot is not yet a constructed C++ object.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&value_of<Value>(self)) Value(std::move(value));
  return self;
}

// Python code cannot make these objects: only the planner fills them from a real rewrite.
template <const char* Name>
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  // `Name` is a template argument, so each type gets its own function; for `kStatsName` the
  // message is "No constructor defined for PyRewriteStats".
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", Name);
  return nullptr;
}

template <class Value, auto Member>
PyObject* get_uint(PyObject* self, void*) {
  // `Member` is a pointer to data member given as a template argument, so one function serves each
  // unsigned field listed in a getter table.
  return PyLong_FromUnsignedLongLong(value_of<Value>(self).*Member);
}

template <class Value, auto Member>
PyObject* get_double(PyObject* self, void*) {
  return PyFloat_FromDouble(value_of<Value>(self).*Member);
}

// Type objects are built on first use and kept for the life of the process, like the
// exception type; the interpreter lock serialises the first use.
bool ready_once(PyTypeObject& type, bool& ready) {
  // A failed `PyType_Ready` leaves the flag false, so the next use tries again.
  if (ready) return true;
  if (PyType_Ready(&type) < 0) return false;
  ready = true;
  return true;
}

bool add_type(PyObject* module, PyTypeObject& type, bool& ready, const char* name) {
  if (!ready_once(type, ready)) return false;
  // `PyModule_AddObject` takes the reference only on success, so the extra one is dropped again on
  // failure.
  Py_INCREF(&type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(&type)) < 0) {
    Py_DECREF(&type);
    return false;
  }
  return true;
}

// ---- PyRewriteStatsTimings ----

constexpr char kTimingsName[] = "PyRewriteStatsTimings";
using Timings = RewriteStatsTimings;

// A null setter makes every attribute read-only; the all-null entry ends the table.
PyGetSetDef g_timings_getset[] = {
    {"elapsed_parse_ms", get_double<Timings, &Timings::elapsed_parse_ms>, nullptr, nullptr, nullptr},
    {"elapsed_analysis_ms", get_double<Timings, &Timings::elapsed_analysis_ms>, nullptr, nullptr, nullptr},
    {"elapsed_statement_tables_ms", get_double<Timings, &Timings::elapsed_statement_tables_ms>, nullptr, nullptr,
     nullptr},
    {"elapsed_scope_analysis_ms", get_double<Timings, &Timings::elapsed_scope_analysis_ms>, nullptr, nullptr,
     nullptr},
    {"elapsed_candidate_lookup_ms", get_double<Timings, &Timings::elapsed_candidate_lookup_ms>, nullptr, nullptr,
     nullptr},
    {"elapsed_planning_ms", get_double<Timings, &Timings::elapsed_planning_ms>, nullptr, nullptr, nullptr},
    {"elapsed_rewrite_ms", get_double<Timings, &Timings::elapsed_rewrite_ms>, nullptr, nullptr, nullptr},
    {"elapsed_format_ms", get_double<Timings, &Timings::elapsed_format_ms>, nullptr, nullptr, nullptr},
    {"elapsed_total_ms", get_double<Timings, &Timings::elapsed_total_ms>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Builds the type by value for a static global. Its starting count of 1 stands for the static
// object itself, so references handed out never bring the count to zero.
PyTypeObject make_type(const char* qualified_name, Py_ssize_t size, destructor dealloc, PyGetSetDef* getset,
                       newfunc new_function) {
  PyTypeObject type{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
  type.tp_name = qualified_name;
  type.tp_basicsize = size;
  type.tp_dealloc = dealloc;
  // Only the default flags: the type cannot be subclassed and is not tracked by the garbage
  // collector, as its values hold no Python objects.
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_getset = getset;
  type.tp_new = new_function;
  return type;
}

PyTypeObject g_timings_type =
    make_type("tessaline._quorvel.PyRewriteStatsTimings", sizeof(ValueObject<Timings>), value_dealloc<Timings>,
              g_timings_getset, no_constructor<kTimingsName>);
bool g_timings_ready = false;

// ---- PyRewriteStats ----

constexpr char kStatsName[] = "PyRewriteStats";

// The counters with the timings computed once; each read of `timings` wraps a copy.
struct StatsValue {
  RewriteStats counters;
  Timings timings;
};

// Each read builds a new timings object from a copy, so two reads of `timings` are equal but not
// the same object. The type is readied here, since this may run before module registration.
PyObject* get_timings(PyObject* self, void*) {
  if (!ready_once(g_timings_type, g_timings_ready)) return nullptr;
  return make_value_object(&g_timings_type, value_of<StatsValue>(self).timings);
}

template <auto Member>
PyObject* get_counter(PyObject* self, void*) {
  // Reads one field of the embedded `RewriteStats` as a Python int.
  return PyLong_FromUnsignedLongLong(value_of<StatsValue>(self).counters.*Member);
}

PyGetSetDef g_stats_getset[] = {
    {"total_policies", get_counter<&RewriteStats::total_policies>, nullptr, nullptr, nullptr},
    {"candidate_policies", get_counter<&RewriteStats::candidate_policies>, nullptr, nullptr, nullptr},
    {"applicable_policies", get_counter<&RewriteStats::applicable_policies>, nullptr, nullptr, nullptr},
    {"dominated_policies", get_counter<&RewriteStats::dominated_policies>, nullptr, nullptr, nullptr},
    {"query_nodes", get_counter<&RewriteStats::query_nodes>, nullptr, nullptr, nullptr},
    {"select_scopes_analyzed", get_counter<&RewriteStats::select_scopes_analyzed>, nullptr, nullptr, nullptr},
    {"ast_nodes_visited_analysis", get_counter<&RewriteStats::ast_nodes_visited_analysis>, nullptr, nullptr,
     nullptr},
    {"ast_nodes_visited_rewrite", get_counter<&RewriteStats::ast_nodes_visited_rewrite>, nullptr, nullptr, nullptr},
    {"policy_constraints_parsed_during_rewrite", get_counter<&RewriteStats::policy_constraints_parsed_during_rewrite>,
     nullptr, nullptr, nullptr},
    {"timings", get_timings, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject g_stats_type =
    make_type("tessaline._quorvel.PyRewriteStats", sizeof(ValueObject<StatsValue>), value_dealloc<StatsValue>,
              g_stats_getset, no_constructor<kStatsName>);
bool g_stats_ready = false;

// ---- PyStatementRewriteSummary ----

constexpr char kSummaryName[] = "PyStatementRewriteSummary";

// Builds a new list of strings on each read, so changing the returned list leaves the object
// unchanged.
PyObject* get_warnings(PyObject* self, void*) { return to_python_str_list(value_of<SummaryValues>(self).warnings); }

PyGetSetDef g_summary_getset[] = {
    {"scope_count", get_uint<SummaryValues, &SummaryValues::scope_count>, nullptr, nullptr, nullptr},
    {"candidate_policies", get_uint<SummaryValues, &SummaryValues::candidate_policies>, nullptr, nullptr, nullptr},
    {"applicable_policies", get_uint<SummaryValues, &SummaryValues::applicable_policies>, nullptr, nullptr,
     nullptr},
    {"dominated_policies", get_uint<SummaryValues, &SummaryValues::dominated_policies>, nullptr, nullptr, nullptr},
    {"warnings", get_warnings, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject g_summary_type =
    make_type("tessaline._quorvel.PyStatementRewriteSummary", sizeof(ValueObject<SummaryValues>),
              value_dealloc<SummaryValues>, g_summary_getset, no_constructor<kSummaryName>);
bool g_summary_ready = false;

}  // namespace

// Called while the module starts; each binds its class under its short name, such as
// `PyRewriteStatsTimings`.
bool add_rewrite_stats_timings_type(PyObject* module) {
  return add_type(module, g_timings_type, g_timings_ready, kTimingsName);
}

bool add_rewrite_stats_type(PyObject* module) { return add_type(module, g_stats_type, g_stats_ready, kStatsName); }

bool add_statement_rewrite_summary_type(PyObject* module) {
  return add_type(module, g_summary_type, g_summary_ready, kSummaryName);
}

PyObject* new_rewrite_stats(const RewriteStats& stats) {
  // Readies the type itself, so objects can be made before or without module registration.
  if (!ready_once(g_stats_type, g_stats_ready)) return nullptr;
  // `stats.timings()` is computed once here and kept beside the copied counters.
  return make_value_object(&g_stats_type, StatsValue{stats, stats.timings()});
}

PyObject* new_statement_rewrite_summary(SummaryValues values) {
  if (!ready_once(g_summary_type, g_summary_ready)) return nullptr;
  // `values` is moved in, so the caller's warnings are not copied a second time.
  return make_value_object(&g_summary_type, std::move(values));
}

}  // namespace quorvel_py::bindings
