// The structured-output records the flow's steps bind their models to.
#pragma once

#include "llm/record_type.h"

namespace orvane::flow {

const llm::RecordType& RelevantTablesOutput();
const llm::RecordType& RewriteQueryOutput();
const llm::RecordType& SQLQueryInput();
const llm::RecordType& PythonCodeInput();
const llm::RecordType& GenerationOutput();

}  // namespace orvane::flow
