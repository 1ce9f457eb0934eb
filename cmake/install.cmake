# Install layout and packaging.
