/*
 * Keeps a fixed table of prepared questions and picks the one whose keywords a question hits most
 * often. Within an entry, the SQL and the Python code depend on each other: the query's rows stand
 * in for {ROWS}, and the DataFrame names their columns by position. The first entry is also the
 * answer to a question that matches nothing.
 */
#include "offline/scenarios.h"

#include <cctype>

namespace orvane::offline {

// The vector is built on the first call and never destroyed, so references to its entries stay
// valid even while the program shuts down. ScriptedModelServer relies on two habits of the code:
// it saves its chart under chart_file, and its last printed line is the sentence quoted in the
// final answer.
const std::vector<Scenario>& Scenarios() {
  // Row order matters as well: top_customers and category_share take row 0 for the largest, so
  // their queries must sort descending.
  static const auto* scenarios = new std::vector<Scenario>{
      {"monthly_revenue",
       "revenue per month of 2024, as a bar chart",
       {"month", "monthly", "trend", "revenue", "sales", "time", "year", "per", "grow"},
       {"orders", "products"},
       "SELECT strftime('%Y-%m', o.order_date) AS month, ROUND(SUM(o.quantity * p.price), 2) AS revenue "
       "FROM orders o JOIN products p ON p.id = o.product_id GROUP BY month ORDER BY month",
       "import matplotlib.pyplot as plt\n"
       "import pandas as pd\n"
       "rows = {ROWS}\n"
       "df = pd.DataFrame(rows, columns=['month', 'revenue'])\n"
       "ax = df.plot(x='month', y='revenue', kind='bar', legend=False, title='Revenue per month')\n"
       "ax.set_ylabel('revenue')\n"
       "plt.tight_layout()\n"
       "plt.savefig({MEDIA} + '/monthly_revenue.png')\n"
       "best = df.loc[df.revenue.idxmax()]\n"
       "print(df.to_string(index=False))\n"
       "print(f'Total revenue {df.revenue.sum():.2f}; best month {best.month} with {best.revenue:.2f}.')\n",
       "monthly_revenue.png"},
      {"top_customers",
       "the five customers who spent most, as a horizontal bar chart",
       {"customer", "customers", "top", "best", "who", "spent", "spend", "buyers", "client", "clients"},
       {"customers", "orders", "products"},
       "SELECT c.name, ROUND(SUM(o.quantity * p.price), 2) AS spent FROM customers c "
       "JOIN orders o ON o.customer_id = c.id JOIN products p ON p.id = o.product_id "
       "GROUP BY c.id ORDER BY spent DESC LIMIT 5",
       "import matplotlib.pyplot as plt\n"
       "import pandas as pd\n"
       "rows = {ROWS}\n"
       "df = pd.DataFrame(rows, columns=['customer', 'spent'])\n"
       "ax = df.iloc[::-1].plot(x='customer', y='spent', kind='barh', legend=False, title='Top customers')\n"
       "ax.set_xlabel('spent')\n"
       "plt.tight_layout()\n"
       "plt.savefig({MEDIA} + '/top_customers.png')\n"
       "print(df.to_string(index=False))\n"
       "print(f'{df.customer[0]} spent most: {df.spent[0]:.2f}.')\n",
       "top_customers.png"},
      {"category_share",
       "revenue per product category, as a pie chart",
       {"category", "categories", "product", "products", "share", "coffee", "tea", "equipment", "mix"},
       {"orders", "products"},
       "SELECT p.category, ROUND(SUM(o.quantity * p.price), 2) AS revenue FROM orders o "
       "JOIN products p ON p.id = o.product_id GROUP BY p.category ORDER BY revenue DESC",
       "import matplotlib.pyplot as plt\n"
       "import pandas as pd\n"
       "rows = {ROWS}\n"
       "df = pd.DataFrame(rows, columns=['category', 'revenue'])\n"
       "df.set_index('category').revenue.plot(kind='pie', autopct='%1.0f%%', title='Revenue by category')\n"
       "plt.ylabel('')\n"
       "plt.tight_layout()\n"
       "plt.savefig({MEDIA} + '/category_share.png')\n"
       "share = df.revenue / df.revenue.sum() * 100\n"
       "print(df.assign(share=share.round(1)).to_string(index=False))\n"
       "print(f'{df.category[0]} brings {share[0]:.1f}% of the revenue.')\n",
       "category_share.png"},
  };
  return *scenarios;
}

// Cuts the question into lower-case runs of letters and digits and counts exact matches. "Who are
// the top customers by revenue?" scores 3 for top_customers (who, top, customers) and 1 for
// monthly_revenue (revenue). Keywords must therefore be single lower-case words, with singular and
// plural listed separately.
const Scenario& ClosestScenario(std::string_view question) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : question) {
    // The character functions are undefined for negative char values, hence the casts.
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  // A question that ends in a letter or digit has no separator after it to store its last word.
  if (!word.empty()) words.push_back(word);
  const Scenario* best = &Scenarios()[0];
  int best_score = 0;
  for (const auto& s : Scenarios()) {
    int score = 0;
    // A repeated word counts each time it occurs.
    for (const auto& w : words)
      for (const auto& k : s.keywords) score += (w == k);
    // The strict comparison keeps the earlier entry on a tie: "tea sales" gives one point each to
    // monthly_revenue and category_share, and monthly_revenue stays.
    if (score > best_score) {
      best = &s;
      best_score = score;
    }
  }
  return *best;
}

}  // namespace orvane::offline
