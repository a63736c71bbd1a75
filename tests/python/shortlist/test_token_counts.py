"""Token counts against the reference encoder, over the same table files."""

import base64
import gzip
import importlib.util
import random
from pathlib import Path

import pytest

from orvaneai.query_flow import flow_nodes

tiktoken = pytest.importorskip("tiktoken")
openai_public = pytest.importorskip("tiktoken_ext.openai_public")

TABLE_DIR = Path(importlib.util.find_spec("bpe_openai").submodule_search_locations[0]) / "data"

TEXTS = [
    "",
    "How many orders did each customer place in 2024?",
    "CREATE TABLE orders (\n\tid INTEGER NOT NULL, \n\tcustomer_id INTEGER, \n\tPRIMARY KEY (id)\n)",
    "/*\n3 rows from customers table:\nid\tname\n1\tAda\n2\tLinus\n*/",
    "I'm sure they'll say we've DONE it; it's JOHN'S car, isn't it?",
    "12345678901234 3.14159 1,000,000 -42 0x1F",
    "   leading and trailing   \n\n\n   \t\t spaces   ",
    "Ünïcödé naïve café — “quotes” ‘single’ … ½ ² ∑",
    "日本語のテキストと中文文本，还有한국어 텍스트。",
    "emoji 👍🏽 family 👨‍👩‍👧‍👦 flags 🇩🇪",
    "def f(x):\n    return {'a': [1, 2, 3]}  # comment\r\n",
    "SELECT c.name, sum(o.amount) FROM customers c JOIN orders o ON o.customer_id = c.id GROUP BY 1;",
    "CamelCaseIdentifier snake_case_identifier SCREAMING_CASE kebab-case path/to/file.txt",
    "a" * 300 + " " + "ab" * 150,
    "\n" * 7 + " " * 9 + "x",
]

ALPHABET = list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \t\n\r'.,;:!?-_/()[]{}\"") + [
    "é", "ß", "Ω", "ж", "中", "あ", "😀", "\u00a0", "\u2003", "\u0301", "١", "Ⅷ"]


def reference(name):
    """The reference encoder for a family, over the table file that ships here."""
    path = TABLE_DIR / f"{name}.tiktoken.gz"
    ranks = {}
    for line in gzip.decompress(path.read_bytes()).splitlines():
        if line:
            token, rank = line.split()
            ranks[base64.b64decode(token)] = int(rank)
    family_params = getattr(openai_public, name)  # the family's own pattern, with our table
    original = openai_public.load_tiktoken_bpe
    openai_public.load_tiktoken_bpe = lambda *a, **k: ranks
    try:
        params = family_params()
    finally:
        openai_public.load_tiktoken_bpe = original
    return tiktoken.Encoding(name=name, pat_str=params["pat_str"], mergeable_ranks=params["mergeable_ranks"],
                             special_tokens={})


@pytest.fixture(params=["o200k_base", "cl100k_base"])
def family(request):
    table = TABLE_DIR / f"{request.param}.tiktoken.gz"
    before = flow_nodes.tokenizer_table()
    flow_nodes.set_tokenizer_table(table)
    yield request.param, reference(request.param)
    flow_nodes.set_tokenizer_table(before or None)


def test_counts_match_the_reference_encoder(family):
    name, ref = family
    assert flow_nodes.tokenizer_table().endswith(f"{name}.tiktoken.gz")
    rng = random.Random(17)
    fuzz = ["".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 80))) for _ in range(1500)]
    for text in TEXTS + fuzz:
        assert flow_nodes.count_tokens(text) == len(ref.encode_ordinary(text)), repr(text)


def test_without_a_table_counts_are_four_bytes_each():
    before = flow_nodes.tokenizer_table()
    flow_nodes.set_tokenizer_table(None)
    try:
        assert flow_nodes.tokenizer_table() == ""
        assert flow_nodes.count_tokens("abcdefghi") == 3
        assert flow_nodes.count_tokens("é") == 1
    finally:
        flow_nodes.set_tokenizer_table(before or None)
