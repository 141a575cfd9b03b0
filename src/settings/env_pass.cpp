// The environment pass: every setting that no flag supplied is read from its MP_ variable,
// in the table's order, and an absent variable leaves the setting's default behind.
#include <stdlib.h>

#include "settings/env_table.h"
#include "settings/mp_variables.h"
#include "settings/scan.h"

namespace zul::settings {

namespace {

void apply_default(const EnvRow& row) {
  const Default& d = row.unset;
  if (d.set_int && row.rule.ivar != nullptr) *row.rule.ivar = d.ival;
  if (d.set_text && row.rule.tvar != nullptr) *row.rule.tvar = d.tval;
  if (d.env != nullptr) pm_putenv(row.name, d.env);
}

bool skipped(const Parse& p, const EnvRow& row, size_t i) {
  switch (row.read) {
    case Read::Flag: return p.given[i];
    case Read::FlagChild: return p.given[i] || p.child;
    case Read::Always: return false;
    case Read::NotChild: return p.child;
  }
  return false;
}

bool rows_pass(Parse& p) {
  for (size_t i = 0; i < kEnvRows.size(); ++i) {
    const EnvRow& row = kEnvRows[i];
    if (skipped(p, row, i)) continue;
    char* value = find_mp_variable(row.name);
    if (row.empty_is_unset && value != nullptr && value[0] == '\0') value = nullptr;
    if (row.rule.kind == Kind::Special) {
      if (row.rule.env_fn(p, row, value)) return false;
      continue;
    }
    if (row.preset || value == nullptr) apply_default(row);
    if (value != nullptr) apply_rule(p, Form::Env, row.rule, row.diag, row.name, value);
  }
  return true;
}

}  // namespace

bool environment_pass(Parse& p) {
  open_mp_variables();
  const bool completed = rows_pass(p);
  close_mp_variables();
  return completed;
}

}  // namespace zul::settings
