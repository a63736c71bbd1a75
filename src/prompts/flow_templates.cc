/*
 * Holds the prompt texts for picking tables, rewriting the question, correcting SQL and analysing
 * results with pandas, plus a table that pairs each with its name. The constants are views of
 * string literals, so they stay valid for the whole run and nothing is copied or freed. Values
 * enter only through the placeholders, whose names must match those the rendering code supplies; a
 * renamed placeholder has to change on both sides.
 */
#include "prompts/flow_templates.h"

namespace orvane::prompts {

// The one value dialect fills both places: with sqlite the text holds <Dialect>sqlite</Dialect>
// and "Use correct syntax for sqlite."
const std::string_view kSqlPrefix =
    "\n"
    "<SQLAgent>\n"
    "  <Dialect>{dialect}</Dialect>\n"
    "  <Guidelines>\n"
    "    - Use correct syntax for {dialect}.\n"
    "    - Table names must match the database list exactly.\n"
    "    - No DML operations (INSERT, UPDATE, DELETE, DROP, etc.).\n"
    "    - Limit query results and avoid querying all columns where applicable.\n"
    "  </Guidelines>\n"
    "</SQLAgent>\n";

// Supplies the <table_names> element that the task text below refers to by tag, so the tag has to
// keep the same name in both.
const std::string_view kGetRelevantTableNamesTemplate =
    "\n"
    "  <context>\n"
    "    <user_question>{user_question}</user_question>\n"
    "    <table_names>{table_names_from_db}</table_names>\n"
    "  </context>\n";

// Kept apart from the template above because its single braces would look like placeholders to a
// brace renderer. The member relevant_tables is also the one ReadPickerReply() requires of the
// forced call's arguments.
const std::string_view kTailGetRelevantTableNamesTemplate =
    "\n"
    "  <task>\n"
    "    Identify and return relevant table names from <table_names>. Ensure matching case. Format as JSON: \n"
    "    {\"relevant_tables\": [\"TABLE_NAME_1\", \"TABLE_NAME_2\"]}.\n"
    "  </task>\n";

// Takes the schemas of all tables, whereas the correction prompt below takes only those of the
// relevant ones. The task asks for the result inside <rewritten_question> tags, so code that cuts
// the question out of a reply depends on that tag name.
const std::string_view kRewriteQuestionTemplate =
    "\n"
    "<context>\n"
    "  <user_question>{user_question}</user_question>\n"
    "  <database_info>\n"
    "      <schemas_database>\n"
    "        {schemas_from_all_tables}\n"
    "      </schemas_database>\n"
    "  </database_info>\n"
    "</context>\n"
    "<task>\n"
    " Rewrite this question by adapting database information. Enclose the rewritten question in <rewritten_question> tags.\n"
    "</task>\n";

const std::string_view kCorrectSqlTemplate =
    "\n"
    "<context>\n"
    "  <user_question>{{ user_question }}</user_question>\n"
    "\n"
    "  <database_info>\n"
    "    <schemas_database>\n"
    "        {{ schemas_from_relevant_tables }}\n"
    "    </schemas_database>\n"
    "  </database_info>\n"
    "\n"
    "  <sql_context>\n"
    "    {% for query, error in zipped_queries_errors %}\n"
    "      <query_execution_pair>\n"
    "        <query index=\"{{ loop.index }}\">\n"
    "          {{ query }}\n"
    "        </query>\n"
    "        <error index=\"{{ loop.index }}\">\n"
    "          {{ error }}\n"
    "        </error>\n"
    "      </query_execution_pair>\n"
    "    {% endfor %}\n"
    "  </sql_context>\n"
    "</context>\n"
    "\n"
    "<task>\n"
    "  <sql_analysis>\n"
    "    Analyze the SQL queries and respective errors provided in the <sql_context> section.\n"
    "    Use the indexed pairs to identify the most likely cause of each error and reason briefly about how to fix it.\n"
    "  </sql_analysis>\n"
    "  <sql_correction>\n"
    "    Based on the analysis, correct the SQL query.\n"
    "    Use your reasoning from the <sql_analysis> to make specific adjustments.\n"
    "    Enclose the query in <sql_query> tags.\n"
    "  </sql_correction>\n"
    "</task>\n";

// Has two placeholders, save_path and instructions; Jinja2 ignores blanks inside the double
// braces, so {{instructions}} works like {{ instructions }}. The Python script is plain text to
// the renderer, and its # remarks are part of what the model reads.
const std::string_view kPandasSystemTemplate =
    "\"\n"
    "You are an pandas assistant code. \n"
    "Use this script for filling None/Na value.\n"
    "```\n"
    "def fillna_based_on_dtype(df):\n"
    "    for column in df.columns:\n"
    "        if pd.api.types.is_numeric_dtype(df[column]):\n"
    "            df[column] = df[column].fillna(0)  # Example: fill numeric with mean\n"
    "        elif pd.api.types.is_categorical_dtype(df[column]) or df[column].dtype == object:\n"
    "            df[column] = df[column].fillna(\"\")  # Example: fill categorical with mode\n"
    "        elif pd.api.types.is_bool_dtype(df[column]):\n"
    "            df[column] = df[column].fillna(False)  # Example: fill boolean with False\n"
    "    return df\n"
    "```\n"
    "Remember when dealing with Decimal (from execution result), treat them as float values.\n"
    "The following modules are already installed and you can utilise them for questions that require\n"
    "your creativity: # The agents default modules are :[\"matplotlib\", \"scikit-learn\", \"numpy\", \"statsmodels\", \"pandas\",\n"
    "\"scipy\", \"datetime\", \"decimal\"]\n"
    "When using matplotlib dont show the graph instead save it in {{ save_path }} - matplotlib code should\n"
    "create this directory if doesnt exist-  in the current base directory. When you generate\n"
    "a graph label it well, and metion you generate a graph and return the path to saved graph in your final\n"
    "response.\n"
    "\n"
    "The only allowed file types you can generate are images(so if you generate a table e.g it has to be in image\n"
    "format). The questions asking for trends/forecasting will need you to reason highly, deal with \n"
    "errors such as incorrect date formatting since you are an intelligent ag\n"
    "ent.\n"
    "Remember to include from decimal import Decimal at beginning code block.\n"
    "These are additional user instructions that you must follow before giving the final answer: {{instructions}}\n";

// Built like the loop in kCorrectSqlTemplate, but pairs each query with its execution result: the
// first pair gets index="1" on both elements. The order of the pairs is the order in which the
// model sees them.
const std::string_view kPandasHumanTemplate =
    "\n"
    "<context>\n"
    "    <original_question>{{ original_question }}</original_question>\n"
    "    <sql_context>\n"
    "      {% for query, execution_result in zipped_queries_results %}\n"
    "          <query index=\"{{ loop.index }}\">\n"
    "            {{ query }}\n"
    "          </query>\n"
    "          <execution_result index=\"{{ loop.index }}\">\n"
    "            {{ execution_result }}\n"
    "          </execution_result>\n"
    "      {% endfor %}\n"
    "    </sql_context>\n"
    "</context>\n";

// Entries copy the views, not the characters, so the table cannot drift from the constants. The
// size is repeated in the header: an eighth entry fails to compile until both are raised, while a
// missing one would leave an empty name and text.
const NamedText kFlowTemplates[7] = {
    {"SQL_PREFIX", kSqlPrefix},
    {"GET_RELEVANT_TABLE_NAMES_TEMPLATE", kGetRelevantTableNamesTemplate},
    {"TAIL_GET_RELEVANT_TABLE_NAMES_TEMPLATE", kTailGetRelevantTableNamesTemplate},
    {"REWRITE_QUESTION_TEMPLATE", kRewriteQuestionTemplate},
    {"CORRECT_SQL_TEMPLATE", kCorrectSqlTemplate},
    {"PANDAS_SYSTEM_TEMPLATE", kPandasSystemTemplate},
    {"PANDAS_HUMAN_TEMPLATE", kPandasHumanTemplate},
};

}  // namespace orvane::prompts
