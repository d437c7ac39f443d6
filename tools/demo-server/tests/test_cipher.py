"""Text cipher and query protection against known values."""

import unittest

from tests import support  # noqa: F401 - puts the server package on the path
from dlmdemo import cipher


class TextCipherTest(unittest.TestCase):
    def test_known_vector(self):
        self.assertEqual(cipher.encrypt_text("abc"), "yg8Vz2UabkU=")
        self.assertEqual(cipher.decrypt_text("yg8Vz2UabkU="), "abc")

    def test_round_trips(self):
        for text in ["", "abc", "id=A1&machine_id=M&productlanguage=DE&use_enc=1",
                     "Größe ☃ 12345678", "x" * 1000]:
            with self.subTest(text=text[:20]):
                encrypted = cipher.encrypt_text(text)
                self.assertEqual(support.decrypt_reply(encrypted), text)
                self.assertEqual(cipher.decrypt_text(encrypted), text)
        self.assertEqual(len(cipher.encrypt_text("")), 12)  # one block of padding

    def test_decrypt_skips_characters_outside_base64(self):
        self.assertEqual(cipher.decrypt_text("yg8V\r\nz2Ua bkU="), "abc")

    def test_decrypt_rejects_what_does_not_decrypt(self):
        for text in ["", "QUJD", "R2FyYmFnZSEhIDEzYg==", cipher.encrypt_text("abc")[:-4] + "AAA="]:
            with self.subTest(text=text), self.assertRaises(ValueError):
                cipher.decrypt_text(text)


class QueryProtectionTest(unittest.TestCase):
    def test_escape_url_text(self):
        cases = [("a+b/c=", "a%252Bb%252Fc%253D"), ("50%", "50%25"), ("a b", "a b"),
                 ("^&`{}|\"<>\\!*'();:@$,?#[]",
                  "%255E%2526%2560%257B%257D%257C%2522%253C%253E%255C%2521%252A%2527"
                  "%2528%2529%253B%253A%2540%2524%252C%253F%23%5B%5D")]
        for text, escaped in cases:
            with self.subTest(text=text):
                self.assertEqual(cipher.escape_url_text(text), escaped)

    def test_protect_and_reveal(self):
        url = "http://h/dlmgr_step1.php?id=A1&machine_id=M?x&productlanguage=EN&use_enc=1"
        protected = cipher.protect_query(url)
        head, _, data = protected.partition("?")
        self.assertEqual(head, "http://h/dlmgr_step1.php")
        self.assertTrue(data.startswith("data="))
        self.assertNotIn("+", data)  # every "+", "/" and "=" of the base64 is escaped twice
        text, params = cipher.reveal_data(data)
        self.assertEqual(text, "id=A1&machine_id=M?x&productlanguage=EN&use_enc=1")
        self.assertEqual(params["machine_id"], "M?x")
        self.assertEqual(cipher.protect_query("http://h/no-query"), "http://h/no-query")


if __name__ == "__main__":
    unittest.main()
