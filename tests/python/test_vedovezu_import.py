def test_vedovezu_imports_from_the_build():
    import vedovezu
    assert vedovezu.ClientRrEntityBaseDelegate.__name__ == "ClientRrEntityBaseDelegate"


def test_server_fixture_serves_an_endpoint(server):
    assert server.endpoint.startswith("opc.tcp://127.0.0.1:")
    assert server.port > 0
