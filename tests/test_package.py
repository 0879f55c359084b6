import photonyx


def test_package_imports_from_site_packages():
    assert "site-packages" in photonyx.__file__
