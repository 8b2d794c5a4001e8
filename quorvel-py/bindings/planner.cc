/*
 * Defines PyPlanner, a static extension type whose instances embed a rewriter that tp_new builds
 * in place and tp_dealloc destroys. Each method runs inside call_boundary and keeps one order:
 * bind the arguments, check the receiver's type, take the borrow flag, then convert the arguments
 * and call the rewriter. Reads and rewrites take the borrow shared; registration, catalog sync,
 * aggregate declaration and deletion take it exclusive. A failure sets a Python exception and
 * returns null. Rewrite errors go through raise_rewrite_error, and SQL or catalog parse failures
 * become ValueError. add_planner_type readies the type once and adds it to the module.
 */
#include "quorvel-py/bindings/planner.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/rewriter/planner/explanation.h"
#include "quorvel-core/rewriter/planner/planner.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/ir.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-py/bindings/borrow.h"
#include "quorvel-py/bindings/boundary.h"
#include "quorvel-py/bindings/conversions.h"
#include "quorvel-py/bindings/errors.h"
#include "quorvel-py/bindings/planner_object.h"
#include "quorvel-py/bindings/planner_options.h"
#include "quorvel-py/bindings/policy_records.h"
#include "quorvel-py/bindings/stats_classes.h"

namespace quorvel_py::bindings {

namespace {

using quorvel::rewriter::QuorvelRewriter;

// Zero-filled until ready_planner_type fills it in. It is never freed, so it outlives every
// instance and every module object.
PyTypeObject g_planner_type{};
// Keeps PyType_Ready to one run per process, even if a failed import is retried and the init steps
// run again.
bool g_planner_ready = false;

// The second step of every call, after binding: the receiver's type, then the borrow (taken by
// the caller with a BorrowGuard on `borrow_flag`).
bool is_planner(PyObject* self) {
  // Methods can be reached through the class descriptor with any object as self. Without this
  // check, rewriter_of would read that object's memory as a planner.
  if (PyObject_TypeCheck(self, &g_planner_type)) return true;
  PyErr_Format(PyExc_TypeError, "descriptor requires a 'PyPlanner' object but received '%.200s'",
               Py_TYPE(self)->tp_name);
  return false;
}

// Turns a rewrite result into the call's return value: the rewritten SQL as a new str, or a
// rewrite error raised and null.
PyObject* rewrite_result(const quorvel::rewriter::Result<std::string>& result) {
  if (!result.ok()) {
    raise_rewrite_error(result.error());
    return nullptr;
  }
  return to_python_str(*result);
}

// Accepts no arguments: the format ":PyPlanner" with an empty keyword list rejects any positional
// or keyword argument before anything is allocated.
PyObject* planner_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_boundary([&]() -> PyObject* {
    static const char* const keywords[] = {nullptr};
    if (!bind_arguments(args, kwargs, ":PyPlanner", keywords)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    // The flag starts at 0, unborrowed, and is built before the rewriter.
    new (&as_planner(self)->borrow) std::atomic<intptr_t>(0);
    try {
      new (as_planner(self)->storage) QuorvelRewriter();
    } catch (...) {
      // tp_dealloc would destroy a rewriter that was never built: free the memory alone.
      type->tp_free(self);
      // Rethrown so call_boundary handles the failure after the half-built object's memory is
      // gone.
      throw;
    }
    return self;
  });
}

// Runs only on objects whose tp_new completed, so the rewriter here was always constructed.
void planner_dealloc(PyObject* self) {
  rewriter_of(self).~QuorvelRewriter();
  Py_TYPE(self)->tp_free(self);
}

// 1
PyObject* transform_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Rewrites one statement with the rewriter's default options under a shared borrow. The query
  // must be a str. Only this method short-cuts when no policy is active.
  return call_boundary([&]() -> PyObject* {
    static const char* const keywords[] = {"query", nullptr};
    PyObject* query_arg = nullptr;
    if (!bind_arguments(args, kwargs, "O:transform_query", keywords, &query_arg)) return nullptr;
    if (!is_planner(self)) return nullptr;
    BorrowGuard borrow(borrow_flag(self), BorrowAccess::shared);
    if (!borrow.held()) return nullptr;
    const auto query = str_argument(query_arg, "query");
    if (!query) return nullptr;
    const QuorvelRewriter& rewriter = rewriter_of(self);
    // No active policy: the statement is handed back as the very same object, unparsed and
    // uncopied, and the result cells keep what they hold.
    if (rewriter.policy_store().active_count() == 0) return Py_NewRef(query_arg);
    // Errors from the rewrite come back as a rewrite error; success is a new str even when the
    // text is unchanged.
    return rewrite_result(rewriter.rewrite(*query));
  });
}

// 2
PyObject* register_policy_specs(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Takes the borrow exclusively, since registering changes the rewriter's policy store.
  return call_boundary([&]() -> PyObject* {
    static const char* const keywords[] = {"policies_json", nullptr};
    PyObject* json_arg = nullptr;
    if (!bind_arguments(args, kwargs, "O:register_policy_specs", keywords, &json_arg)) return nullptr;
    if (!is_planner(self)) return nullptr;
    BorrowGuard borrow(borrow_flag(self), BorrowAccess::exclusive);
    if (!borrow.held()) return nullptr;
    const auto json_text = str_argument(json_arg, "policies_json");
    if (!json_text) return nullptr;
    // Every record is read and converted before the first is registered, so a JSON or on_fail
    // error registers nothing.
    auto policies = read_policy_records(*json_text);
    if (!policies) return nullptr;
    QuorvelRewriter& rewriter = rewriter_of(self);
    // Policies register in JSON order. If the third of five fails, the first two stay registered,
    // because the loop undoes nothing before raising.
    for (auto& policy : *policies) {
      const auto id = rewriter.register_validated_policy(std::move(policy));
      if (!id.ok()) {
        raise_rewrite_error(id.error());
        return nullptr;
      }
    }
    Py_RETURN_NONE;
  });
}

// 3
PyObject* sync_catalog(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Replaces the catalog under an exclusive borrow. A snapshot that fails to parse raises
  // ValueError with the parser's text, and the previous catalog stays in place because apply is
  // never reached.
  return call_boundary([&]() -> PyObject* {
    static const char* const keywords[] = {"catalog_json", nullptr};
    PyObject* json_arg = nullptr;
    if (!bind_arguments(args, kwargs, "O:sync_catalog", keywords, &json_arg)) return nullptr;
    if (!is_planner(self)) return nullptr;
    BorrowGuard borrow(borrow_flag(self), BorrowAccess::exclusive);
    if (!borrow.held()) return nullptr;
    const auto json_text = str_argument(json_arg, "catalog_json");
    if (!json_text) return nullptr;
    auto snapshot = quorvel::policy::CatalogSnapshot::from_json(*json_text);
    if (!snapshot.ok()) {
      raise_with_text(PyExc_ValueError, snapshot.error().text());
      return nullptr;
    }
    rewriter_of(self).apply_catalog_snapshot(std::move(snapshot).value());
    Py_RETURN_NONE;
  });
}

// 4
PyObject* register_aggregate_function_name(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Declares a user aggregate. The name is required. Schema and classification may be omitted or
  // None, and either leaves its optional empty.
  return call_boundary([&]() -> PyObject* {
    static const char* const keywords[] = {"name", "schema", "classification", nullptr};
    PyObject* name_arg = nullptr;
    PyObject* schema_arg = nullptr;
    PyObject* classification_arg = nullptr;
    if (!bind_arguments(args, kwargs, "O|OO:register_aggregate_function_name", keywords, &name_arg, &schema_arg,
                        &classification_arg)) {
      return nullptr;
    }
    if (!is_planner(self)) return nullptr;
    BorrowGuard borrow(borrow_flag(self), BorrowAccess::exclusive);
    if (!borrow.held()) return nullptr;
    const auto name = str_argument(name_arg, "name");
    if (!name) return nullptr;
    std::optional<std::string_view> schema;
    std::optional<std::string_view> classification;
    if (!optional_str_argument(schema_arg, "schema", schema)) return nullptr;
    if (!optional_str_argument(classification_arg, "classification", classification)) return nullptr;
    // Recorded on the rewriter, so the declaration outlives a later catalog sync.
    rewriter_of(self).register_user_aggregate(std::string(*name),
                                              schema ? std::optional<std::string>(*schema) : std::nullopt,
                                              classification);
    Py_RETURN_NONE;
  });
}

// 5
PyObject* delete_policy(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Deletes a policy matched by the given fields and returns True if one was deleted. Every
  // argument is optional; None and an omitted argument are treated alike.
  return call_boundary([&]() -> PyObject* {
    static const char* const keywords[] = {"sources", "sink", "constraint", "on_fail", "description", nullptr};
    PyObject* sources_arg = nullptr;
    PyObject* sink_arg = nullptr;
    PyObject* constraint_arg = nullptr;
    PyObject* on_fail_arg = nullptr;
    PyObject* description_arg = nullptr;
    if (!bind_arguments(args, kwargs, "|OOOOO:delete_policy", keywords, &sources_arg, &sink_arg, &constraint_arg,
                        &on_fail_arg, &description_arg)) {
      return nullptr;
    }
    if (!is_planner(self)) return nullptr;
    BorrowGuard borrow(borrow_flag(self), BorrowAccess::exclusive);
    if (!borrow.held()) return nullptr;
    std::optional<std::vector<std::string>> sources;
    // Sources are read as a list of str only when given, so None never reaches str_list_argument.
    if (sources_arg != nullptr && sources_arg != Py_None) {
      sources = str_list_argument(sources_arg, "sources");
      if (!sources) return nullptr;
    }
    std::optional<std::string_view> sink;
    std::optional<std::string_view> constraint;
    std::optional<std::string_view> on_fail_text;
    std::optional<std::string_view> description;
    if (!optional_str_argument(sink_arg, "sink", sink)) return nullptr;
    if (!optional_str_argument(constraint_arg, "constraint", constraint)) return nullptr;
    if (!optional_str_argument(on_fail_arg, "on_fail", on_fail_text)) return nullptr;
    if (!optional_str_argument(description_arg, "description", description)) return nullptr;
    std::optional<quorvel::policy::Resolution> on_fail;
    // The on_fail text is parsed before deletion. An unknown resolution raises a policy parse
    // error and deletes nothing.
    if (on_fail_text) {
      auto parsed = quorvel::policy::Resolution::parse(*on_fail_text);
      if (!parsed.ok()) {
        raise_policy_parse_error(parsed.error());
        return nullptr;
      }
      on_fail = std::move(parsed).value();
    }
    // Copies each present view into a string for the rewriter; an absent value stays nullopt.
    auto owned = [](std::optional<std::string_view> text) {
      return text ? std::optional<std::string>(*text) : std::nullopt;
    };
    const bool deleted = rewriter_of(self).delete_policy(std::move(sources), owned(sink), owned(constraint),
                                                         std::move(on_fail), owned(description));
    return PyBool_FromLong(deleted ? 1 : 0);
  });
}

// 6
PyObject* transform_registered(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The full rewrite path: query plus five optional settings, all under a shared borrow. Unlike
  // transform_query, it never short-cuts on zero active policies, so the result always comes from
  // the rewriter.
  return call_boundary([&]() -> PyObject* {
    static const char* const keywords[] = {"query",   "use_partial_push",   "collect_stats",
                                           "dialect", "ui_stream_endpoint", "ui_update_mode",
                                           nullptr};
    PyObject* query_arg = nullptr;
    PyObject* partial_arg = nullptr;
    PyObject* stats_arg = nullptr;
    PyObject* dialect_arg = nullptr;
    PyObject* endpoint_arg = nullptr;
    PyObject* mode_arg = nullptr;
    if (!bind_arguments(args, kwargs, "O|OOOOO:transform_registered", keywords, &query_arg, &partial_arg,
                        &stats_arg, &dialect_arg, &endpoint_arg, &mode_arg)) {
      return nullptr;
    }
    if (!is_planner(self)) return nullptr;
    BorrowGuard borrow(borrow_flag(self), BorrowAccess::shared);
    if (!borrow.held()) return nullptr;
    const auto query = str_argument(query_arg, "query");
    if (!query) return nullptr;
    // Checked before the string options, so a bad flag fails before the dialect or mode is looked
    // at.
    const auto use_partial_push = bool_argument(partial_arg, "use_partial_push");
    if (!use_partial_push) return nullptr;
    const auto collect_stats = bool_argument(stats_arg, "collect_stats");
    if (!collect_stats) return nullptr;
    std::optional<std::string_view> dialect;
    std::optional<std::string_view> endpoint;
    std::optional<std::string_view> mode;
    if (!optional_str_argument(dialect_arg, "dialect", dialect)) return nullptr;
    if (!optional_str_argument(endpoint_arg, "ui_stream_endpoint", endpoint)) return nullptr;
    if (!optional_str_argument(mode_arg, "ui_update_mode", mode)) return nullptr;
    // Checked before any rewriting, so a bad mode fails even on a planner without policies.
    const auto edited_rows = parse_ui_update_mode(mode);
    if (!edited_rows.ok()) {
      raise_with_text(PyExc_ValueError, edited_rows.error());
      return nullptr;
    }
    // Both flags are known present here, so dereferencing them is sound.
    auto options = build_rewrite_options(*use_partial_push, *collect_stats, dialect, endpoint, *edited_rows);
    return rewrite_result(rewriter_of(self).rewrite_with_options(*query, std::move(options)));
  });
}

// 7
PyObject* last_rewrite_stats(PyObject* self, PyObject*) {
  // Wraps the rewriter's stats from its most recent rewrite in a new stats object.
  return call_boundary([&]() -> PyObject* {
    if (!is_planner(self)) return nullptr;
    BorrowGuard borrow(borrow_flag(self), BorrowAccess::shared);
    if (!borrow.held()) return nullptr;
    return new_rewrite_stats(rewriter_of(self).last_rewrite_stats());
  });
}

// 8
PyObject* last_ui_followup_sql(PyObject* self, PyObject*) {
  return call_boundary([&]() -> PyObject* {
    if (!is_planner(self)) return nullptr;
    BorrowGuard borrow(borrow_flag(self), BorrowAccess::shared);
    if (!borrow.held()) return nullptr;
    // None when the last rewrite left no follow-up SQL; otherwise a new str.
    const auto followup = rewriter_of(self).last_ui_followup_sql();
    if (!followup) Py_RETURN_NONE;
    return to_python_str(*followup);
  });
}

// 9
PyObject* last_statement_rewrite_summary(PyObject* self, PyObject*) {
  return call_boundary([&]() -> PyObject* {
    if (!is_planner(self)) return nullptr;
    BorrowGuard borrow(borrow_flag(self), BorrowAccess::shared);
    if (!borrow.held()) return nullptr;
    // The summary reaches Python reduced to its scope count and the scopes' sums, through
    // summary_values.
    return new_statement_rewrite_summary(summary_values(rewriter_of(self).last_statement_rewrite_summary()));
  });
}

// The statement lowered for an explanation, always with the DuckDB grammar; a parse error is a
// ValueError, not a rewrite error.
std::optional<quorvel::sql::QueryIr> lower_for_explanation(std::string_view query) {
  // Any parse failure becomes a ValueError carrying the error's to_string text, and the caller
  // returns null on nullopt.
  auto lowered = quorvel::sql::parse_query_to_ir(query);
  if (!lowered.ok()) {
    raise_with_text(PyExc_ValueError, lowered.error().to_string());
    return std::nullopt;
  }
  return std::move(lowered).value();
}

// 10
PyObject* explain_rewrite_registered(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Explains how the registered policies would apply to one statement. The query is parsed twice,
  // once to IR for the planner and once to a statement for the summary. A failure of either raises
  // ValueError before any output.
  return call_boundary([&]() -> PyObject* {
    static const char* const keywords[] = {"query", nullptr};
    PyObject* query_arg = nullptr;
    if (!bind_arguments(args, kwargs, "O:explain_rewrite_registered", keywords, &query_arg)) return nullptr;
    if (!is_planner(self)) return nullptr;
    BorrowGuard borrow(borrow_flag(self), BorrowAccess::shared);
    if (!borrow.held()) return nullptr;
    const auto query = str_argument(query_arg, "query");
    if (!query) return nullptr;
    const auto ir = lower_for_explanation(*query);
    if (!ir) return nullptr;
    const QuorvelRewriter& rewriter = rewriter_of(self);
    const auto policies = rewriter.policies();
    // A fresh planner is used, given the registered policies and the aggregate registry, so the
    // rewriter's last-rewrite state is not touched.
    auto explanation = quorvel::rewriter::planner::QuorvelPlanner{}.explain_rewrite_with_registry(
        *ir, policies, rewriter.aggregate_registry());
    const auto statement = quorvel::sql::parse_query(*query);
    if (!statement.ok()) {
      raise_with_text(PyExc_ValueError, statement.error().to_string());
      return nullptr;
    }
    // The planner's own view of the statement replaces the explanation's policy plan.
    auto summary = rewriter.plan_statement_summary(*statement);
    // The summary's aggregate is taken first; the summary is then moved into the statement plan.
    explanation.policy_plan = summary.aggregate();
    explanation.statement_plan = std::move(summary);
    return to_python_str(explanation.to_json());
  });
}

// 11
PyObject* policies_json(PyObject* self, PyObject*) {
  return call_boundary([&]() -> PyObject* {
    if (!is_planner(self)) return nullptr;
    BorrowGuard borrow(borrow_flag(self), BorrowAccess::shared);
    if (!borrow.held()) return nullptr;
    // Serialises every policy the rewriter reports, under a shared borrow.
    return to_python_str(quorvel::policy::policies_to_json(rewriter_of(self).policies()));
  });
}

// 12
PyObject* has_registered_policies(PyObject* self, PyObject*) {
  return call_boundary([&]() -> PyObject* {
    if (!is_planner(self)) return nullptr;
    BorrowGuard borrow(borrow_flag(self), BorrowAccess::shared);
    if (!borrow.held()) return nullptr;
    // Uses the same active-count test that lets transform_query return its argument unchanged.
    return PyBool_FromLong(rewriter_of(self).policy_store().active_count() > 0 ? 1 : 0);
  });
}

// 13
PyObject* explain_rewrite(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Explains a statement against an empty policy set; only the query's own shape affects the
  // output.
  return call_boundary([&]() -> PyObject* {
    static const char* const keywords[] = {"query", nullptr};
    PyObject* query_arg = nullptr;
    if (!bind_arguments(args, kwargs, "O:explain_rewrite", keywords, &query_arg)) return nullptr;
    if (!is_planner(self)) return nullptr;
    BorrowGuard borrow(borrow_flag(self), BorrowAccess::shared);
    if (!borrow.held()) return nullptr;
    const auto query = str_argument(query_arg, "query");
    if (!query) return nullptr;
    const auto ir = lower_for_explanation(*query);
    if (!ir) return nullptr;
    // The planner's own policies, catalog and registry play no part here.
    const auto explanation = quorvel::rewriter::planner::QuorvelPlanner{}.explain_rewrite(*ir, {});
    return to_python_str(explanation.to_json());
  });
}

// Lets a keyword-taking method sit in a PyCFunction slot. Passing through a plain function-pointer
// type keeps the cast from converting one function type straight into another. The matching
// METH_KEYWORDS flag makes Python call it with three arguments.
template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
constexpr PyCFunction with_keywords() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Used for every method that takes arguments; the four no-argument getters use METH_NOARGS
// instead.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// Each docstring is only the text signature marker, so __doc__ is None.
PyMethodDef g_planner_methods[] = {
    {"transform_query", with_keywords<transform_query>(), kArgs, "transform_query($self, query)\n--\n\n"},
    {"register_policy_specs", with_keywords<register_policy_specs>(), kArgs,
     "register_policy_specs($self, policies_json)\n--\n\n"},
    {"sync_catalog", with_keywords<sync_catalog>(), kArgs, "sync_catalog($self, catalog_json)\n--\n\n"},
    {"register_aggregate_function_name", with_keywords<register_aggregate_function_name>(), kArgs,
     "register_aggregate_function_name($self, name, schema=None, classification=None)\n--\n\n"},
    {"delete_policy", with_keywords<delete_policy>(), kArgs,
     "delete_policy($self, sources=None, sink=None, constraint=None, on_fail=None, description=None)\n--\n\n"},
    {"transform_registered", with_keywords<transform_registered>(), kArgs,
     "transform_registered($self, query, use_partial_push=False, collect_stats=False, dialect=None, "
     "ui_stream_endpoint=None, ui_update_mode=None)\n--\n\n"},
    {"last_rewrite_stats", last_rewrite_stats, METH_NOARGS, "last_rewrite_stats($self)\n--\n\n"},
    {"last_ui_followup_sql", last_ui_followup_sql, METH_NOARGS, "last_ui_followup_sql($self)\n--\n\n"},
    {"last_statement_rewrite_summary", last_statement_rewrite_summary, METH_NOARGS,
     "last_statement_rewrite_summary($self)\n--\n\n"},
    {"explain_rewrite_registered", with_keywords<explain_rewrite_registered>(), kArgs,
     "explain_rewrite_registered($self, query)\n--\n\n"},
    {"policies_json", policies_json, METH_NOARGS, "policies_json($self)\n--\n\n"},
    {"has_registered_policies", has_registered_policies, METH_NOARGS, "has_registered_policies($self)\n--\n\n"},
    {"explain_rewrite", with_keywords<explain_rewrite>(), kArgs, "explain_rewrite($self, query)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Built on first use and kept for the life of the process, like the exception type.
bool ready_planner_type() {
  if (g_planner_ready) return true;
  // The static object starts with a zero reference count, so it is given one before PyType_Ready.
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_planner_type), 1);
  g_planner_type.tp_name = "tessaline._quorvel.PyPlanner";
  g_planner_type.tp_basicsize = sizeof(PlannerObject);
  g_planner_type.tp_dealloc = planner_dealloc;
  // Default flags only, so Python cannot subclass the type and the garbage collector does not
  // track instances.
  g_planner_type.tp_flags = Py_TPFLAGS_DEFAULT;
  g_planner_type.tp_doc = "PyPlanner()\n--\n\n";
  g_planner_type.tp_methods = g_planner_methods;
  g_planner_type.tp_new = planner_new;
  // On failure the ready flag stays false, so a later import tries again.
  if (PyType_Ready(&g_planner_type) < 0) return false;
  g_planner_ready = true;
  return true;
}

}  // namespace

// PyModule_AddObject steals the reference only on success. That is why the reference is added
// first and dropped again when adding fails.
bool add_planner_type(PyObject* module) {
  if (!ready_planner_type()) return false;
  Py_INCREF(&g_planner_type);
  if (PyModule_AddObject(module, "PyPlanner", reinterpret_cast<PyObject*>(&g_planner_type)) < 0) {
    Py_DECREF(&g_planner_type);
    return false;
  }
  return true;
}

}  // namespace quorvel_py::bindings
