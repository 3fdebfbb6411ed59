"""The examples run as users run them: the SQLite posting lists and the
index built on a Dask cluster and stored in Parquet."""
