//! `#[pyfunction]` and `#[pymodule]` of the PyO3 stand-in. `#[pyfunction]`
//! drops the `#[pyo3(...)]` options and checks that a `signature` names the
//! function's Python parameters (all but `py: Python`), in order, as PyO3
//! requires.
use proc_macro::{Delimiter, Group, TokenStream, TokenTree};

#[proc_macro_attribute]
pub fn pymodule(_options: TokenStream, item: TokenStream) -> TokenStream {
    item
}

#[proc_macro_attribute]
pub fn pyfunction(_options: TokenStream, item: TokenStream) -> TokenStream {
    let tokens: Vec<TokenTree> = item.into_iter().collect();
    let mut kept = Vec::new();
    let mut signature = None;
    let mut i = 0;
    while i < tokens.len() {
        if let (TokenTree::Punct(hash), Some(TokenTree::Group(group))) = (&tokens[i], tokens.get(i + 1)) {
            if hash.as_char() == '#' && group.delimiter() == Delimiter::Bracket {
                let inner: Vec<TokenTree> = group.stream().into_iter().collect();
                if matches!(inner.first(), Some(TokenTree::Ident(name)) if name.to_string() == "pyo3") {
                    if let Some(TokenTree::Group(options)) = inner.get(1) {
                        signature = signature.or_else(|| signature_names(options));
                    }
                    i += 2;
                    continue;
                }
            }
        }
        kept.push(tokens[i].clone());
        i += 1;
    }
    let mut out: TokenStream = kept.iter().cloned().collect();
    if let Some(names) = signature {
        let parameters = parameter_names(&kept);
        if names != parameters {
            out.extend(compile_error(&format!(
                "signature {names:?} does not name the function's parameters {parameters:?}"
            )));
        }
    }
    out
}

// The names in `signature = (a, b=None, ...)`.
fn signature_names(options: &Group) -> Option<Vec<String>> {
    let tokens: Vec<TokenTree> = options.stream().into_iter().collect();
    let at = tokens.iter().position(|t| matches!(t, TokenTree::Ident(i) if i.to_string() == "signature"))?;
    match tokens.get(at + 2) {
        Some(TokenTree::Group(list)) => Some(
            split_top_level(&list.stream().into_iter().collect::<Vec<_>>())
                .iter()
                .filter_map(|part| first_name(part))
                .collect(),
        ),
        _ => None,
    }
}

// The parameter names of the function, without `py: Python<'_>`.
fn parameter_names(tokens: &[TokenTree]) -> Vec<String> {
    let at = tokens.iter().position(|t| matches!(t, TokenTree::Ident(i) if i.to_string() == "fn"));
    let list = at.and_then(|at| match tokens.get(at + 2) {
        Some(TokenTree::Group(g)) if g.delimiter() == Delimiter::Parenthesis => Some(g.clone()),
        _ => None,
    });
    let Some(list) = list else { return Vec::new() };
    split_top_level(&list.stream().into_iter().collect::<Vec<_>>())
        .iter()
        .filter(|part| {
            let colon = part.iter().position(|t| matches!(t, TokenTree::Punct(p) if p.as_char() == ':'));
            !matches!(colon.and_then(|c| part.get(c + 1)), Some(TokenTree::Ident(t)) if t.to_string() == "Python")
        })
        .filter_map(|part| first_name(part))
        .collect()
}

fn first_name(part: &[TokenTree]) -> Option<String> {
    part.iter().find_map(|t| match t {
        TokenTree::Ident(i) if i.to_string() != "mut" => Some(i.to_string()),
        _ => None,
    })
}

// Splits at commas outside angle brackets (groups hold their own commas).
fn split_top_level(tokens: &[TokenTree]) -> Vec<Vec<TokenTree>> {
    let mut parts = vec![Vec::new()];
    let mut depth = 0i32;
    for token in tokens {
        if let TokenTree::Punct(p) = token {
            match p.as_char() {
                '<' => depth += 1,
                '>' => depth -= 1,
                ',' if depth == 0 => {
                    parts.push(Vec::new());
                    continue;
                }
                _ => {}
            }
        }
        parts.last_mut().unwrap().push(token.clone());
    }
    parts.retain(|p| !p.is_empty());
    parts
}

fn compile_error(message: &str) -> TokenStream {
    format!("compile_error!({message:?});").parse().unwrap()
}
