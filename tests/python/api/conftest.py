import pytest


@pytest.fixture(scope="session")
def api():
    import orvaneai.api

    return orvaneai.api
