# Install rules and the package are set up here.
