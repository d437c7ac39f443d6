"""Reference transaction server and mirrors of the download manager."""
