"""Expected texts for the shop_db fixture of tests/python/flow_steps."""

# What SchemaInfoTool gives for both tables of shop_db, written out so that a
# change in the schema text shows in the tests that use it.
SHOP_SCHEMAS = (
    "CREATE TABLE customers (\n\tid INTEGER, \n\tname TEXT NOT NULL, \n\tPRIMARY KEY (id)\n)\n\n"
    "/*\n3 rows from customers table:\nid\tname\n1\tAda\n2\tLinus\n*/\n\n"
    "CREATE TABLE orders (\n\tid INTEGER, \n\tcustomer_id INTEGER, \n\tamount NUMERIC, \n\tplaced DATE, \n"
    "\tPRIMARY KEY (id), \n\tFOREIGN KEY(customer_id) REFERENCES customers (id)\n)\n\n"
    "/*\n3 rows from orders table:\nid\tcustomer_id\tamount\tplaced\n1\t1\t10.5\t2024-01-31\n"
    "2\t2\t7\t2024-02-01\n*/"
)
