"""The main window, driven as a person would: an empty start and Exit."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvdrive  # noqa: E402

qvdrive.session()


def test_empty_window_and_exit():
    with qvdrive.Quorvane(rc="") as qv:
        assert qv.columns() == ["Host", "Account", "State", "Units", "Complete"], qv.columns()
        assert qv.wait_rows(0) == []
        for label in (" Add client ", " Start all ", " Stop all ", " Exit "):
            qv.button(label)
        status, out = qv.exit()
        assert status == 0, (status, out)


if __name__ == "__main__":
    test_empty_window_and_exit()
    print("1 passed, 0 failed")
