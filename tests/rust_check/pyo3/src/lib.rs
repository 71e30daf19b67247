//! The part of PyO3's API that generated modules use, for type-checking them
//! without the real crate: `Python`, `Bound`, errors, `#[pyfunction]`,
//! `#[pymodule]` and `wrap_pyfunction!`. Nothing here runs.
use std::marker::PhantomData;

pub use pyo3_macros::{pyfunction, pymodule};

pub struct Python<'py>(PhantomData<&'py ()>);

impl<'py> Clone for Python<'py> {
    fn clone(&self) -> Self {
        *self
    }
}
impl<'py> Copy for Python<'py> {}

/// A Python object of type `T`, valid while the interpreter lock is held.
pub struct Bound<'py, T>(PhantomData<(&'py (), T)>);

impl<'py, T> Clone for Bound<'py, T> {
    fn clone(&self) -> Self {
        Bound(PhantomData)
    }
}

pub struct Py<T>(PhantomData<T>);
pub type PyObject = Py<PyAny>;

pub struct PyAny(());

pub struct PyErr(());
pub type PyResult<T> = Result<T, PyErr>;

pub mod types {
    pub use crate::PyAny;
    pub struct PyDict(());
    pub struct PyModule(());
    pub struct PyCFunction(());
}

pub mod exceptions {
    macro_rules! exception {
        ($name:ident) => {
            pub struct $name(());
            impl $name {
                pub fn new_err(message: impl Into<String>) -> crate::PyErr {
                    let _ = message.into();
                    crate::PyErr(())
                }
            }
        };
    }
    exception!(PyRuntimeError);
    exception!(PyValueError);
}

impl<'py> Bound<'py, types::PyModule> {
    pub fn add_function(&self, function: Bound<'py, types::PyCFunction>) -> PyResult<()> {
        let _ = function;
        Ok(())
    }
}

/// What `wrap_pyfunction!` expands to; the function must exist.
pub fn wrap_function<'py>(module: &Bound<'py, types::PyModule>) -> PyResult<Bound<'py, types::PyCFunction>> {
    let _ = module;
    Ok(Bound(PhantomData))
}

#[macro_export]
macro_rules! wrap_pyfunction {
    ($function:path, $module:expr) => {{
        let _ = $function;
        $crate::wrap_function($module)
    }};
}

pub mod prelude {
    pub use crate::types::PyModule;
    pub use crate::{pyfunction, pymodule, wrap_pyfunction};
    pub use crate::{Bound, Py, PyAny, PyErr, PyObject, PyResult, Python};
}
