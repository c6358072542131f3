# Filled in as its sources land.
